#pragma once
// The one rule for every folder and file the monitor and the control program create, write,
// truncate, rename or remove, whoever chose the path (the data folder and all below it, backup
// folders, Export, Logs, Preferences, staging, notes, the monitor's own files):
//
// Run as root, a path is reached from "/" one name at a time through handles that follow no
// link. A link of root's own on the way is read and its target walked the same way (only root
// can have made it, in a folder only root can change); a link of another account is refused.
// Each folder is checked on its open handle: it is root's, and no other account may change what
// is in it (no write right for the group or others in its mode, no entry of its access list
// giving another account write, no entry of its default access list handing what is made in it
// to another account to change). On the way, a sticky folder of root's (such as "/tmp") passes:
// others can neither rename nor remove root's entries there, and the next part must be root's.
// A folder not there is made with an explicit mode (set on its handle, whatever the umask), then
// opened and checked like any other: a name another account took meanwhile is refused. Files are
// opened inside such a folder without following a link and checked on the handle (a regular file
// of root's that nobody else may write) before a byte is written or the file is truncated;
// renames and removals name one entry of a checked folder handle; a tree is emptied through
// folder handles (EmptyFolder). What another account can change is refused with a reason that
// names it and its owner.
//
// Not run as root everything is the user's own: the path is walked the same way, links on the
// way are followed whoever made them and nothing is refused; a file itself is still never
// reached through a link.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace platform {

// Whether the rule refuses what another account can change: this process runs as root.
bool RuleApplies();

// The name of the account uid ("user <uid>" when it has none).
QString AccountName(uid_t uid);

// The message a refused folder gets, naming what it is for, the folder and why (the reason names
// the folder or file on the way that another account can change, and its owner).
QString RefusedFolderText(const QString& what, const QString& path, const QString& why);

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A folder reached by the rule, held open: everything done in it names one entry of it.
class OwnFolder {
public:
    OwnFolder() = default;
    OwnFolder(OwnFolder&&) noexcept = default;
    OwnFolder& operator=(OwnFolder&&) noexcept = default;

    // Reaches the absolute path. makeMode 0: nothing is made, and a part that is not there (or is
    // no folder of this account's) ends the walk with missing() (no refusal, nothing open);
    // otherwise each missing folder is made with makeMode. Not open on failure, with the reason in
    // error (refused() when another account can change the folder or a folder above it). With
    // ownName the folder itself (the last name of path) is never a link, not even root's.
    static OwnFolder reach(const QString& path, QString& error, mode_t makeMode = 0, bool ownName = false);

    bool isOpen() const { return bool(fd_); }
    explicit operator bool() const { return isOpen(); }
    int fd() const { return fd_.get(); }
    const QString& path() const { return path_; }
    bool missing() const { return missing_; }
    bool refused() const { return refused_; }
    // Who owns it and its mode, as the handle shows them.
    struct stat stat() const;

    // The folder name (one name, no "/") in this one, checked the same way and never a link;
    // made with makeMode when missing and makeMode is not 0.
    OwnFolder folder(const QString& name, QString& error, mode_t makeMode = 0) const;
    // A new folder "<prefix><random>" made with mode (a name that exists is never taken).
    OwnFolder newFolder(const QString& prefix, mode_t mode, QString& error) const;

    // Opens the file name (never through a link; O_NOFOLLOW and O_CLOEXEC are added) and checks
    // it before anything is written: a regular file of this account (root's when run as root)
    // that no other account may write. With O_TRUNC it is emptied only once checked. mode is for
    // a file made now (O_CREAT).
    UniqueFd openFile(const QString& name, int flags, QString& error, mode_t mode = 0600) const;
    // Puts bytes in place as the file name, whole: written under "<name>.new" (made new), synced
    // when sync, then renamed over name (the folder synced too), with mode whatever the umask.
    // Empty bytes still make an empty file. *written: what the new file is (its number).
    bool putFile(const QString& name, const QByteArray& bytes, QString& error, mode_t mode = 0600,
                 bool sync = false, struct stat* written = nullptr) const;
    // Appends bytes to the file name, made with mode when missing.
    bool appendFile(const QString& name, const QByteArray& bytes, QString& error, mode_t mode = 0600) const;
    // Reads the regular file name (at most maxBytes); false with a reason, also when it is
    // larger.
    bool readFile(const QString& name, qint64 maxBytes, QByteArray& bytes, QString& error) const;

    // Removes the entry name (a file or a link, never what a link leads to); none there is fine.
    bool remove(const QString& name) const;
    // Removes the empty folder name; none there is fine.
    bool removeFolder(const QString& name) const;
    // Removes name and, when it is a folder, everything in it (EmptyFolder; a link is removed,
    // never followed); none there is fine.
    struct Emptier;
    bool removeTree(const QString& name, const Emptier* others = nullptr) const;
    // Renames the entry from to toName in the folder to (this one or another). With noReplace an
    // entry that is there already stays (EEXIST).
    bool rename(const QString& from, const OwnFolder& to, const QString& toName,
                bool noReplace = false) const;
    bool setMode(mode_t mode) const;
    // What the entry name is (S_IFREG, S_IFDIR, S_IFLNK, ...), never following a link; 0 when none.
    mode_t kindOf(const QString& name) const;
    // The names in it, sorted (without "." and "..").
    QStringList names() const;
    // Flushes the folder's entries to the disk.
    bool sync() const;
    // Bytes free for this process on its file system (-1 when unknown).
    qint64 freeBytes() const;

    // Empties a folder whose owner is not this account (run as root: another account's folder in
    // a tree being removed) instead of root: e.g. with that account's rights. Plain system calls
    // only, as it may run in a forked child.
    struct Emptier {
        bool (*empty)(int dirFd, const struct stat& held, void* context);
        void* context;
    };

private:
    UniqueFd fd_;
    QString path_;
    bool missing_ = false;
    bool refused_ = false;
};

// A new folder "<prefix><random>" made (mode 0700) by the rule in the folder parent and removed,
// with everything in it, when this ends: a temporary folder that is only ever reached through
// handles.
class WorkFolder {
public:
    WorkFolder(const QString& parent, const QString& prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    bool isValid() const { return own_.isOpen(); }
    QString errorString() const { return error_; }
    QString path() const { return own_.path(); }
    QString filePath(const QString& name) const { return own_.path() + QLatin1Char('/') + name; }
    const OwnFolder& folder() const { return own_; }

private:
    OwnFolder parent_, own_;
    QString error_;
};

// The name under which a program started with the descriptor fd open (and not closed on exec)
// reaches that very file, whatever path it has or had: for a tool that takes a file name to write.
QString DescriptorPath(int fd);

// Short forms for one step on a path: the folder above it reached by the rule.
// Appends bytes to the file at path (made 0600 when missing). false with a reason in *error.
bool AppendToFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);
// Puts bytes in place as the file at path, whole (see OwnFolder::putFile).
bool PutFile(const QString& path, const QByteArray& bytes, QString& error, mode_t mode = 0600,
             bool sync = false);
// Removes the file or link at path; none there is fine.
bool RemoveFile(const QString& path);
// Makes the folder path (and the missing folders above it) with mode; an existing one is kept
// as it is. false with a reason.
bool MakeFolder(const QString& path, mode_t mode, QString& error);

// Calls visit(name, st) for each entry of the open folder dirFd but "." and "..", read from the
// folder's start, with what the entry itself is (a link is not followed); an entry that cannot be
// looked at, unless it is gone meanwhile, goes to failed(name) instead. The names are read in
// batches into a buffer on the stack and nothing is allocated, so a forked child may call it.
// false when the folder cannot be read.
template <class Visit, class Failed> bool EachEntry(int dirFd, Visit&& visit, Failed&& failed) {
    if (::lseek(dirFd, 0, SEEK_SET) < 0) return false;
    alignas(struct dirent64) char names[4096];
    for (;;) {
        const ssize_t n = ::getdents64(dirFd, names, sizeof names);
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(names + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat st = {};
            if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                visit(name, st);
            else if (errno != ENOENT)
                failed(name);
        }
    }
}

// Empties the open folder dirFd through folder handles, never following a link. A folder inside
// whose owner is not this account goes to others when given (see OwnFolder::Emptier), and is
// emptied here otherwise. Allocates no memory: it runs in forked children too.
bool EmptyFolder(int dirFd, const OwnFolder::Emptier* others = nullptr);

} // namespace platform
