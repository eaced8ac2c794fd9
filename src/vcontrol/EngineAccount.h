#pragma once
// Run as root, the program shares the cluster's folders with the engine's account ("postgres"),
// which anyone who runs code as that account controls (a superuser of any cluster on the machine
// runs as it). Root must never open, write, remove, rename into, chmod or chown a path through a
// folder that account can change: a link or a swapped folder would turn the work against root's
// own files. So:
//  - the program's folders for a server live in a tree only root changes ("/var/lib/vantorel/
//    <key>": the cluster and its socket folder are the account's, everything around them root's),
//    where renames between the names of work in progress are safe;
//  - what root reads of the account's files is read through folder handles, never following a
//    link, and only from regular files;
//  - what root must change inside the account's folders is done by a child with the account's
//    rights, so whatever the account has planted there acts with its own rights only.
#include "platform/OwnFolder.h"
#include "server/ProcessCheck.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <QByteArray>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace VControl {

struct EngineInfo;

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    explicit operator bool() const { return fd >= 0; }
};

// Where the servers' clusters live when the program runs as root: one home per data folder.
inline constexpr const char* kRootHomeBase = "/var/lib/vantorel";

// What an engine of this server working on clusterFolder is (see Process::ProveEngine): run by
// the engine's account as root, else by this user, running the server's engine program.
Process::EngineIdentity EngineIdentityOn(const EngineInfo& info, const QString& clusterFolder);

// The name of a data folder's home: the start of the SHA-256 of its canonical path.
QString LayoutKey(const QString& dataFolder);

// Whether only root can change path and every folder above it (the rule of platform/OwnFolder.h);
// false with a reason naming the first that another account can change and its owner.
bool RootOnlyPath(const QString& path, QString& error);

// Run as root (true at once otherwise): whether no other account can change the data folder: it
// is reached by the rule of platform/OwnFolder.h (every folder on the way root's and closed to
// others, a sticky folder of root's passing on the way, a link of root's followed, anything of
// another account's refused). What the program keeps in it ("Logs", "Backup", "Preferences",
// "Export", "Modules") are no links and root's own folders closed to others; "database" is root's
// link, or a folder whose files may be anyone's (see HandToEngineAccount). Folders not there yet
// pass: they are made through the rule (CreateDataFolders) and judged as they are made.
// false with a message naming the folder and its owner.
bool DataFolderOutOfOthersReach(const QString& dataFolder, QString& error);

// Makes (when missing) the root folder path with mode, reached by the rule, and gives an
// existing one that mode; false with a reason.
bool MakeRootFolder(const QString& path, mode_t mode, QString& error);

// How long a child with the account's rights may work before it is killed: a step of a few
// system calls (within the time the monitor gives a start), and work over a tree of the account's
// (a cluster's files), which may be large.
inline constexpr int kAccountStepMs = 5000;
inline constexpr int kAccountTreeMs = 10 * 60 * 1000;

// How a child with the account's rights ended.
enum class AccountChildEnd {
    Succeeded, // the body answered true
    Failed,    // the body answered false, or the child could not switch to the account
    NotRun,    // no child could be made
    Stopped,   // the account stopped it (a stop signal): killed at once
    TooLong,   // still working at the limit: killed
};
// For a log line: what happened to the child that did what ("removed ..."), when it was killed;
// "" when it ended by itself.
QString AccountChildKilled(AccountChildEnd end, const QString& what, int limitMs);

// Runs body in a child process that has the rights of uid and gid and no others; answers the
// body's answer (false when the child could not run or did not end normally). The body runs in
// a forked copy of a program with threads, where a lock another thread held stays taken for good:
// plain system calls only, no memory allocated (buffers are made before). What
// it writes to the descriptor it is given arrives in *said. The child ends when this program does.
// The account may signal the child, which runs as it: a child stopped by a signal is killed at
// once, and one still working after limitMs is killed too (SIGKILL also ends a stopped process);
// *end says which.
bool WithAccountRights(uid_t uid, gid_t gid, const std::function<bool(int out)>& body,
                       QByteArray* said = nullptr, int limitMs = kAccountTreeMs,
                       AccountChildEnd* end = nullptr);

// How a folder's entries are visited without following a link (see platform/OwnFolder.h).
using platform::EachEntry;

// Opens relative (a path below the folder dirFd, "a/b/c") without following any link on the
// way; flags for the last part (O_NOFOLLOW is added). -1 with errno when it cannot.
int OpenBeneath(int dirFd, const QByteArray& relative, int flags);

// Reads a regular file of at most maxBytes below folder (relative to it, no link followed on the
// way or at the end, no FIFO or device). When owner is not -1 the file must belong to that user.
// false with a reason.
bool ReadPlainFile(const QString& folder, const QByteArray& relative, qint64 maxBytes, QByteArray& bytes,
                   QString& error, qint64 owner = -1);

// The kind of what is at relative below folder, found without following a link: S_IFDIR,
// S_IFREG, ...; 0 when nothing (or a link on the way).
mode_t KindBeneath(const QString& folder, const QByteArray& relative);

// Removes the folder path and everything in it, never following a link: the folder above it is
// reached by the rule, and the tree emptied through folder handles. Run as root, the contents of
// every folder that is not root's are removed by a child with the engine's account's rights, and
// root removes only entries of root's own folders (the emptied folder last). false when
// something stayed. (HandToEngineAccount, declared with the engine, is the other half of this
// file.)
bool RemoveTree(const EngineInfo& info, const QString& path);

// Empties the open folder dirFd (fd-based, never following a link) with this process's rights;
// when delegate (run as root), a folder inside that is not root's is emptied by a child with
// uid/gid's rights. Allocates no memory: it runs in such children too.
bool EmptyFolder(int dirFd, bool delegate, uid_t uid, gid_t gid);

} // namespace VControl
