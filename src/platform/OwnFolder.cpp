/*
 * Works on files and folders through open handles, so that what was checked is also what is used,
 * even if a path changes meanwhile. OwnFolder::reach walks an absolute path from "/" one name at a
 * time, has othersReach judge each folder, and keeps the handle of the last one; the other methods
 * then take single names relative to that handle. The checks on owners and write permission take
 * effect only when the effective user is root. Failures come back as an empty handle or false,
 * with a text where the caller passes one. The functions at the end split a full path into parent
 * and last name and go the same way.
 */
#include "platform/OwnFolder.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <grp.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace platform {
namespace {

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// One name of a folder: no "/", not "." or "..".
bool isOneName(const QString& name) {
    // A zero character would end the C string early, and the system call would then act on a
    // shorter name than the one checked here.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Opens name in the folder dir without resolving any link: openat2 with RESOLVE_NO_SYMLINKS where
// the kernel has it, else openat (name is one name, so O_NOFOLLOW is all a link could pass).
int openOne(int dir, const char* name, int flags, mode_t mode = 0) {
    // Together with O_PATH, O_NOFOLLOW opens a link itself instead of failing, which reach uses to
    // look at links.
    flags |= O_NOFOLLOW | O_CLOEXEC;
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    // Remembered for the whole process, so the fallback costs one failed call. Relaxed order is
    // enough because the flag guards no other data; a thread that sees it late only makes one more
    // failing call.
    static std::atomic<bool> noOpenat2{false};
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = quint64(unsigned(flags));
        // openat2 rejects a mode other than 0 when nothing is to be created, unlike openat, which
        // ignores it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
        // ENOSYS means the kernel lacks the call and E2BIG that it does not know this form of the
        // structure. Every other error is the real result for this name and must not be retried
        // with the weaker openat.
        if (fd >= 0 || (errno != ENOSYS && errno != E2BIG)) return int(fd);
        noOpenat2.store(true, std::memory_order_relaxed);
    }
#endif
    return ::openat(dir, name, flags, mode);
}

// The name the system's database gives an account or group id (lookup: getpwuid_r or
// getgrgid_r), else "<kind> <id>".
template <class Entry, class Id, class Lookup>
QString nameOf(Id id, Lookup lookup, char* Entry::*name, const char* kind) {
    Entry entry = {};
    Entry* found = nullptr;
    char buffer[4096];
    // The found name points into buffer, so it is copied to a QString before returning. An unknown
    // id or a failed lookup gives a text such as "user 1234".
    if (lookup(id, &entry, buffer, sizeof buffer, &found) == 0 && found && found->*name)
        return QString::fromLocal8Bit(found->*name);
    return QStringLiteral("%1 %2").arg(QLatin1String(kind)).arg(id);
}

QString groupName(gid_t gid) {
    return nameOf<struct group>(gid, ::getgrgid_r, &group::gr_name, "group");
}

// The POSIX access lists as the kernel stores them in "system.posix_acl_*".
constexpr quint16 kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
constexpr quint16 kAclWrite = 0x02;
// The fields match the eight bytes of one stored entry: two for the tag, two for the permissions
// and four for the id.
struct AclEntry {
    quint16 tag;
    quint16 perm;
    quint32 id;
};

// Who other than root an access list of the open handle fd lets write: "" when nobody. For the
// folder's own list (access) the mask limits the named entries and the group; a default list is
// what is made in the folder starts with, whatever its mask becomes.
QString aclWriter(int fd, const char* list, bool isDefault) {
    char bytes[4 + 8 * 256];
    const ssize_t n = ::fgetxattr(fd, list, bytes, sizeof bytes);
    if (n < 4) return {};
    quint32 version = 0;
    std::memcpy(&version, bytes, 4);
    // A layout that cannot be interpreted counts as a writer, so the caller refuses instead of
    // guessing.
    if (version != 2) return QStringLiteral("an unknown access list");
    std::vector<AclEntry> entries;
    // The entries follow the four version bytes. With n = 28 they are read at 4, 12 and 20; an
    // incomplete entry at the end would not be read.
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
        AclEntry e;
        std::memcpy(&e.tag, bytes + at, 2);
        std::memcpy(&e.perm, bytes + at + 2, 2);
        std::memcpy(&e.id, bytes + at + 4, 4);
        entries.push_back(e);
    }
    // All bits set means no limit, which is right for a list without a mask entry and for a
    // default list.
    quint16 mask = 0xffff;
    if (!isDefault)
        for (const AclEntry& e : entries)
            if (e.tag == kAclMask) mask = e.perm;
    for (const AclEntry& e : entries) {
        const bool masked = e.tag == kAclUser || e.tag == kAclGroup || e.tag == kAclGroupObj;
        // A named user with permissions 7 under mask 5 keeps 7 & 5 = 5, which lacks the write bit
        // 2, so the entry is passed over. The entry for everyone else is not subject to the mask.
        if (!((masked ? e.perm & mask : e.perm) & kAclWrite)) continue;
        switch (e.tag) {
        case kAclUser:
            // An entry for user 0 gives root nothing new, so the search goes on. A group entry has
            // no such exception: other accounts may be members of any group.
            if (e.id != 0) return QStringLiteral("\"%1\"").arg(AccountName(uid_t(e.id)));
            break;
        case kAclGroup:
            return QStringLiteral("the group \"%1\"").arg(groupName(gid_t(e.id)));
        case kAclGroupObj:
            return QStringLiteral("its group");
        case kAclOther:
            return QStringLiteral("everyone");
        default:
            break;
        }
    }
    return {};
}

// Why another account could change what the open handle fd is (st): "" when none can. onTheWay:
// a folder passed to reach another (a sticky folder of root's passes). Not run as root, nothing
// is refused.
QString othersReach(int fd, const struct stat& st, const QString& shown, bool onTheWay) {
    if (!RuleApplies()) return {};
    // Run as root: anything not root's is another account's.
    const bool folder = S_ISDIR(st.st_mode);
    const QString kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
    // The owner is tested before the sticky exception below, so a sticky folder passes only when
    // root owns it.
    if (st.st_uid != 0)
        return QStringLiteral("the %1 \"%2\" belongs to \"%3\"").arg(kind, shown, AccountName(st.st_uid));
    // Others cannot rename or remove root's entries in its sticky folder: the next part is root's.
    if (folder && onTheWay && (st.st_mode & S_ISVTX)) return {};
    // A root-owned folder with mode 1777 gets here only as the final folder, where it is refused;
    // on the way to another folder it has already passed above.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to the %1 \"%2\" (its owner is \"%3\", mode %4)")
            .arg(kind, shown, AccountName(st.st_uid))
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (const QString who = aclWriter(fd, "system.posix_acl_access", false); !who.isEmpty())
        return QStringLiteral(
                   "others may write to the %1 \"%2\" (its owner is \"%3\", its access list lets %4 "
                   "write)")
            .arg(kind, shown, AccountName(st.st_uid), who);
    // Only folders have a default list, so files are finished after the access list.
    if (folder)
        if (const QString who = aclWriter(fd, "system.posix_acl_default", true); !who.isEmpty())
            return QStringLiteral(
                       "others may change what is made in the folder \"%1\" (its owner is \"%2\", its "
                       "default access list lets %3 write)")
                .arg(shown, AccountName(st.st_uid), who);
    return {};
}

// The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
QString joined(const QString& at, const QString& name) {
    return at == QLatin1String("/") ? at + name : at + QLatin1Char('/') + name;
}

// Base 36 yields digits and lower-case letters only, at most 13 of them for 64 bits, so the result
// can be part of a file name.
QString randomPart() {
    return QString::number(QRandomGenerator::system()->generate64(), 36);
}

// A write may take only part of the data, so the loop goes on from where it stopped, and an
// interrupted call is repeated. A write of 0 bytes counts as a failure, otherwise the loop might
// never end.
bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

// How deep a tree is emptied, and how often a folder is read again when removing its entries
// made the reading skip some (or another account keeps adding to it).
constexpr int kMaxDepth = 64;
constexpr int kMaxPasses = 8;

// Removes what is in dirFd but not the folder itself. Passes repeat until one removes nothing, and
// the outcome of that last pass is the answer. A folder with three removable files takes two
// passes: the first deletes them, the second finds nothing and answers true. If all eight passes
// still removed something, the answer is false.
bool emptyAt(int dirFd, int depth, const OwnFolder::Emptier* others) {
    // Bounds the recursion, and with it the handles held open at the same time. The folder the
    // caller starts with has depth 0.
    if (depth > kMaxDepth) return false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool ok = true, removed = false;
        const bool read = EachEntry(
            dirFd,
            [&](const char* name, const struct stat& st) {
                if (S_ISDIR(st.st_mode)) {
                    // O_NOFOLLOW matters because the name may have been replaced by a link since
                    // it was listed; the open then fails and nothing behind the link is touched.
                    const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    struct stat held = {};
                    if (sub < 0 || ::fstat(sub, &held) != 0) {
                        if (sub >= 0) ::close(sub);
                        ok = false;
                        return;
                    }
                    // The owner is taken from the opened handle, not from the listing. A folder of
                    // another account goes to the caller's own emptying function if there is one;
                    // otherwise the recursion handles it here.
                    const bool emptied = others && held.st_uid != ::geteuid()
                                             ? others->empty(sub, held, others->context)
                                             : emptyAt(sub, depth + 1, others);
                    ::close(sub);
                    if (!emptied) ok = false;
                    // Tried even when emptying reported a failure, since the system refuses to
                    // remove a folder that still holds something. An entry that is already gone is
                    // no failure.
                    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
                        removed = true;
                    else if (errno != ENOENT)
                        ok = false;
                } else if (::unlinkat(dirFd, name, 0) == 0) {
                    removed = true;
                } else if (errno != ENOENT) {
                    ok = false;
                }
            },
            [&](const char*) { ok = false; });
        if (!read) return false;
        // A pass that removed something does not decide, because its failures may be gone on the
        // next reading; ok starts afresh each time.
        if (!removed) return ok;
    }
    return false;
}

} // namespace

QString AccountName(uid_t uid) {
    return nameOf<struct passwd>(uid, ::getpwuid_r, &passwd::pw_name, "user");
}

// The effective user counts, not the real one: a program started by a user but running with root's
// rights is held to the rule.
bool RuleApplies() {
    return ::geteuid() == 0;
}

QString RefusedFolderText(const QString& what, const QString& path, const QString& why) {
    return QStringLiteral(
               "The %1 \"%2\" is refused: %3. Run as root, the server keeps its data only where no "
               "other account can change it.")
        .arg(what, path, why);
}

// Without a handle, or when fstat fails, the result is all zeros, and a mode of 0 matches no kind
// of file.
struct stat OwnFolder::stat() const {
    struct stat st = {};
    if (fd_) ::fstat(fd_.get(), &st);
    return st;
}

// Keeps two lists: pending holds the names still to be walked, way the handles of the folders
// already passed. Each round takes one name, opens it below the last handle, makes it if it is
// absent and makeMode is not 0, and checks it before going deeper. A link puts its target's names
// in front of pending. On failure the result has no handle; missing() and refused() tell an absent
// folder from one that the rule rejects. ownName forbids a link as the last name.
OwnFolder OwnFolder::reach(const QString& path, QString& error, mode_t makeMode, bool ownName) {
    OwnFolder out;
    // Leaves missing_ as it is, so a caller can set it first and still fail through here.
    const auto fail = [&](const QString& why, bool refused = false) {
        error = why;
        out.refused_ = refused;
        out.fd_.reset();
        return std::move(out);
    };
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(0)))
        return fail(QStringLiteral("\"%1\" is no absolute path").arg(path));
    const bool rule = RuleApplies();
    // Run as root every folder is opened for reading, which its access lists are read through;
    // a user may pass through folders it cannot list.
    const int dirFlags = rule ? O_RDONLY | O_DIRECTORY : O_PATH | O_DIRECTORY;
    // cleanPath resolves ".." in the given path as text: "/a/../b" is walked as "/b" and "/a" is
    // never opened. Any ".." met in the loop therefore comes from a link's target.
    QStringList pending = QDir::cleanPath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The folders reached so far, for ".." in a link's target.
    struct Step {
        UniqueFd fd;
        QString shown;
    };
    std::vector<Step> way;
    // Also used to start again for an absolute link target. pending must be up to date before the
    // call, because it decides whether "/" is judged as a folder on the way or as the final one.
    const auto openRoot = [&]() -> bool {
        way.clear();
        UniqueFd root(::open("/", dirFlags | O_CLOEXEC));
        struct stat st = {};
        if (!root || ::fstat(root.get(), &st) != 0) return false;
        if (const QString why = othersReach(root.get(), st, QStringLiteral("/"), !pending.isEmpty());
            !why.isEmpty()) {
            error = why;
            return false;
        }
        way.push_back({std::move(root), QStringLiteral("/")});
        return true;
    };
    if (!openRoot()) return fail(error.isEmpty() ? QStringLiteral("\"/\" cannot be opened") : error, true);
    int links = 0;
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        if (name == QLatin1String(".")) continue;
        if (name == QLatin1String("..")) { // from a link's target
            // Goes back to a handle that was already checked instead of opening "..", which might
            // lead elsewhere if a folder was moved. At the root, ".." stays at the root.
            if (way.size() > 1) way.pop_back();
            continue;
        }
        const int at = way.back().fd.get();
        const QString shown = joined(way.back().shown, name);
        const QByteArray native = QFile::encodeName(name);
        bool made = false;
        UniqueFd next(openOne(at, native.constData(), dirFlags));
        if (!next && errno == ENOENT && makeMode != 0) {
            // If someone else makes the folder first (EEXIST), it is opened like any existing one:
            // made stays false, its mode is left alone, and the checks below decide about it.
            if (::mkdirat(at, native.constData(), makeMode) == 0)
                made = true;
            else if (errno != EEXIST)
                return fail(
                    QStringLiteral("the folder \"%1\" could not be made: %2").arg(shown, systemError(errno)));
            next.reset(openOne(at, native.constData(), dirFlags));
        }
        if (!next) {
            const int code = errno;
            if (code == ENOENT) {
                // Lets a removal treat the absent folder as success, as RemoveFile does.
                out.missing_ = true;
                error = QStringLiteral("the folder \"%1\" does not exist").arg(shown);
                return out;
            }
            if (code != ELOOP && code != ENOTDIR)
                return fail(
                    QStringLiteral("the folder \"%1\" cannot be opened: %2").arg(shown, systemError(code)));
            // A link, or no folder: looked at as what it is.
            const UniqueFd what(openOne(at, native.constData(), O_PATH));
            struct stat st = {};
            if (!what || ::fstat(what.get(), &st) != 0)
                return fail(QStringLiteral("\"%1\" cannot be looked at: %2").arg(shown, systemError(errno)));
            if (!S_ISLNK(st.st_mode)) {
                if (rule && st.st_uid != 0)
                    return fail(QStringLiteral("\"%1\" is no folder (its owner is \"%2\")")
                                    .arg(shown, AccountName(st.st_uid)),
                                true);
                // Nothing can be below it: for a removal, nothing is there.
                out.missing_ = true;
                return fail(QStringLiteral("\"%1\" is no folder").arg(shown));
            }
            // Replaced only by whoever may change the folder it is in (checked already) or, in a
            // sticky folder, by its owner.
            if ((rule && st.st_uid != 0) || (ownName && pending.isEmpty()))
                return fail(QStringLiteral("\"%1\" is a link (its owner is \"%2\")")
                                .arg(shown, AccountName(st.st_uid)),
                            rule);
            char target[PATH_MAX];
            // The empty name reads the link that the handle holds, so the target belongs to the
            // very link whose owner was just checked.
            const ssize_t n = ::readlinkat(what.get(), "", target, sizeof target);
            // A target that fills the buffer may have been cut off and is not used. The count runs
            // over the whole walk, so links that lead in a circle end at the 41st.
            if (n <= 0 || size_t(n) >= sizeof target || ++links > 40)
                return fail(QStringLiteral("the link \"%1\" cannot be followed").arg(shown));
            const QString to = QFile::decodeName(QByteArray(target, qsizetype(n)));
            // With the link /srv/data pointing to "../vol/x" and "logs" still pending, the list
            // becomes "..", "vol", "x", "logs". The walk goes on from /srv, the folder that holds
            // the link, and arrives at /vol/x/logs.
            pending = to.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
            if (to.startsWith(QLatin1Char('/')) && !openRoot())
                return fail(error.isEmpty() ? QStringLiteral("\"/\" cannot be opened") : error, true);
            continue;
        }
        struct stat st = {};
        if (::fstat(next.get(), &st) != 0)
            return fail(QStringLiteral("\"%1\" cannot be looked at: %2").arg(shown, systemError(errno)));
        if (made) {
            // Its mode whatever the umask, set through a handle that may change it.
            const UniqueFd own(::openat(next.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!own || ::fchmod(own.get(), makeMode) != 0)
                return fail(QStringLiteral("the folder \"%1\" could not be given its mode: %2")
                                .arg(shown, systemError(errno)));
        }
        // Read again so that the check below sees the mode just set, not the one left by the
        // umask.
        if (made) ::fstat(next.get(), &st);
        // Done on the open handle, so the folder cannot be exchanged between check and use. For
        // "/tmp/x" a sticky /tmp of root's passes because x is still pending; x itself gets no
        // such exception.
        if (const QString why = othersReach(next.get(), st, shown, !pending.isEmpty()); !why.isEmpty())
            return fail(why, true);
        way.push_back({std::move(next), shown});
    }
    out.fd_ = std::move(way.back().fd);
    // The path as walked, with links replaced by their targets, so it can differ from the path
    // given.
    out.path_ = way.back().shown;
    if (!rule) {
        // What is done in it needs a handle it can be read and changed through, where the user may.
        UniqueFd readable(::openat(out.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // If the user may not read the folder, the O_PATH handle stays: names below it can still
        // be opened, but listing, fsync and fchmod fail on it.
        if (readable) out.fd_ = std::move(readable);
    }
    return out;
}

// One step of what reach does, starting from this folder's handle. Here a link is never followed,
// whoever owns it, and the folder is judged as a final one, so the sticky exception does not
// apply.
OwnFolder OwnFolder::folder(const QString& name, QString& error, mode_t makeMode) const {
    OwnFolder out;
    if (!fd_ || !isOneName(name)) {
        error = QStringLiteral("\"%1\" is no name of a folder").arg(name);
        return out;
    }
    const QString shown = joined(path_, name);
    const QByteArray native = QFile::encodeName(name);
    bool made = false;
    UniqueFd next(openOne(fd_.get(), native.constData(), O_RDONLY | O_DIRECTORY));
    if (!next && errno == ENOENT && makeMode != 0) {
        if (::mkdirat(fd_.get(), native.constData(), makeMode) == 0)
            made = true;
        else if (errno != EEXIST) {
            error = QStringLiteral("the folder \"%1\" could not be made: %2").arg(shown, systemError(errno));
            return out;
        }
        next.reset(openOne(fd_.get(), native.constData(), O_RDONLY | O_DIRECTORY));
    }
    if (!next) {
        const int code = errno;
        if (code == ENOENT) {
            out.missing_ = true;
            error = QStringLiteral("the folder \"%1\" does not exist").arg(shown);
            return out;
        }
        struct stat st = {};
        if ((code == ELOOP || code == ENOTDIR) &&
            ::fstatat(fd_.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // The rule's refusal is reported only for root, and only for a link or something of
            // another account; root's own plain file in this place is an ordinary error.
            out.refused_ = RuleApplies() && (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid());
            error = S_ISLNK(st.st_mode) ? QStringLiteral("\"%1\" is a link (its owner is \"%2\")")
                                              .arg(shown, AccountName(st.st_uid))
                                        : QStringLiteral("\"%1\" is no folder (its owner is \"%2\")")
                                              .arg(shown, AccountName(st.st_uid));
            return out;
        }
        error = QStringLiteral("the folder \"%1\" cannot be opened: %2").arg(shown, systemError(code));
        return out;
    }
    struct stat st = {};
    // This handle was opened for reading, not with O_PATH, so it can set the mode directly. That
    // undoes the umask: 0770 under umask 022 would otherwise stay 0750.
    if (::fstat(next.get(), &st) != 0 || (made && ::fchmod(next.get(), makeMode) != 0)) {
        error = QStringLiteral("the folder \"%1\" cannot be prepared: %2").arg(shown, systemError(errno));
        return out;
    }
    if (made) ::fstat(next.get(), &st);
    if (const QString why = othersReach(next.get(), st, shown, false); !why.isEmpty()) {
        error = why;
        out.refused_ = true;
        return out;
    }
    out.fd_ = std::move(next);
    out.path_ = shown;
    return out;
}

// mkdirat claims the name in a single step, so two callers cannot get the same folder. Only a name
// already taken leads to another attempt, up to 32; other errors end the search at once.
OwnFolder OwnFolder::newFolder(const QString& prefix, mode_t mode, QString& error) const {
    for (int attempt = 0; attempt < 32; ++attempt) {
        const QString name = prefix + randomPart();
        if (!isOneName(name) || !fd_) break;
        if (::mkdirat(fd_.get(), QFile::encodeName(name).constData(), mode) == 0)
            return folder(name, error, mode);
        if (errno != EEXIST) {
            error = QStringLiteral("no folder could be made in \"%1\": %2").arg(path_, systemError(errno));
            return {};
        }
    }
    error = QStringLiteral("no folder could be made in \"%1\"").arg(path_);
    return {};
}

UniqueFd OwnFolder::openFile(const QString& name, int flags, QString& error, mode_t mode) const {
    const QString shown = joined(path_, name);
    if (!fd_ || !isOneName(name)) {
        error = QStringLiteral("\"%1\" is no name of a file").arg(name);
        return UniqueFd();
    }
    // Emptying is held back until the file has passed all checks, so that a refused file keeps its
    // contents.
    const bool truncate = flags & O_TRUNC;
    // O_NONBLOCK keeps the open from waiting on a named pipe, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. Both can be met here, since the kind of file is known only
    // after opening.
    UniqueFd fd(openOne(fd_.get(), QFile::encodeName(name).constData(),
                        (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) {
        const int code = errno;
        error = code == ELOOP
                    ? QStringLiteral("\"%1\" is a link").arg(shown)
                    : QStringLiteral("the file \"%1\" cannot be opened: %2").arg(shown, systemError(code));
        // Building the text may change errno, and moveIntoFolder reads it after a failed call to
        // tell EEXIST from other errors.
        errno = code;
        return fd;
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("\"%1\" is no plain file").arg(shown);
        return UniqueFd();
    }
    if (const QString why = othersReach(fd.get(), st, shown, false); !why.isEmpty()) {
        error = why;
        return UniqueFd();
    }
    // A plain file: reads and writes block as usual.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (truncate && ::ftruncate(fd.get(), 0) != 0) {
        error = QStringLiteral("the file \"%1\" cannot be emptied: %2").arg(shown, systemError(errno));
        return UniqueFd();
    }
    return fd;
}

// Writes the bytes to "<name>.new" and renames that over name, so a reader finds either the old
// file or the complete new one.
bool OwnFolder::putFile(const QString& name, const QByteArray& bytes, QString& error, mode_t mode, bool sync,
                        struct stat* written) const {
    if (!isOneName(name)) {
        error = QStringLiteral("\"%1\" is no name of a file").arg(name);
        return false;
    }
    const QString fresh = name + QStringLiteral(".new");
    // A file being written when an earlier run was cut short (the one in place is whole).
    remove(fresh);
    // O_EXCL makes sure the file is a new one: if something has taken the name since the removal,
    // the open fails instead of writing into it.
    const UniqueFd fd = openFile(fresh, O_WRONLY | O_CREAT | O_EXCL, error, mode);
    if (!fd) return false;
    // Each step runs only if the one before succeeded, and the rename comes last. With sync the
    // contents reach the disk before the name points to them, so a crash cannot leave an
    // unfinished file under the final name.
    const bool ok = ::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), bytes.constData(), bytes.size()) &&
                    (!sync || ::fsync(fd.get()) == 0) && (!written || ::fstat(fd.get(), written) == 0) &&
                    rename(fresh, *this, name);
    if (!ok) {
        error = QStringLiteral("the file \"%1\" could not be written: %2")
                    .arg(joined(path_, name), systemError(errno));
        remove(fresh);
        return false;
    }
    // Writes the folder out as well, since the rename is a change to the folder and not to the
    // file.
    if (sync) this->sync();
    return true;
}

// O_APPEND puts each write at the current end of the file, even if another process has added to
// it. After a failure, part of the bytes may already be there.
bool OwnFolder::appendFile(const QString& name, const QByteArray& bytes, QString& error, mode_t mode) const {
    const UniqueFd fd = openFile(name, O_WRONLY | O_APPEND | O_CREAT, error, mode);
    if (!fd) return false;
    if (writeAll(fd.get(), bytes.constData(), bytes.size())) return true;
    error = QStringLiteral("the file \"%1\" could not be written: %2")
                .arg(joined(path_, name), systemError(errno));
    return false;
}

bool OwnFolder::readFile(const QString& name, qint64 maxBytes, QByteArray& bytes, QString& error) const {
    bytes.clear();
    const UniqueFd fd = openFile(name, O_RDONLY, error);
    if (!fd) return false;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size > maxBytes) {
        error =
            QStringLiteral("the file \"%1\" is larger than %2 bytes").arg(joined(path_, name)).arg(maxBytes);
        return false;
    }
    // The extra byte leaves room for the read that reports the end: 100 bytes get a buffer of 101,
    // and after the first 100 the next read returns 0 without growing it.
    bytes.resize(qsizetype(st.st_size) + 1);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes) break;
            // Reached when the file holds more than its size promised. The buffer grows 1, 3, 7
            // and so on, but never beyond maxBytes + 1; that one byte over is enough to tell that
            // the file is too large.
            bytes.resize(std::min<qint64>(maxBytes + 1, got * 2 + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = QStringLiteral("the file \"%1\" cannot be read: %2")
                        .arg(joined(path_, name), systemError(errno));
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    if (got > maxBytes) {
        error =
            QStringLiteral("the file \"%1\" is larger than %2 bytes").arg(joined(path_, name)).arg(maxBytes);
        bytes.clear();
        return false;
    }
    bytes.truncate(qsizetype(got));
    return true;
}

// An absent entry counts as removed. A link is removed itself, not its target, and a folder is not
// removed at all.
bool OwnFolder::remove(const QString& name) const {
    if (!fd_ || !isOneName(name)) return false;
    return ::unlinkat(fd_.get(), QFile::encodeName(name).constData(), 0) == 0 || errno == ENOENT;
}

bool OwnFolder::removeFolder(const QString& name) const {
    if (!fd_ || !isOneName(name)) return false;
    return ::unlinkat(fd_.get(), QFile::encodeName(name).constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Anything but a folder is simply unlinked, links included. A folder is emptied through its handle
// first, by the caller's function if another account owns it, and then removed.
bool OwnFolder::removeTree(const QString& name, const Emptier* others) const {
    if (!fd_ || !isOneName(name)) return false;
    const QByteArray native = QFile::encodeName(name);
    struct stat st = {};
    if (::fstatat(fd_.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return remove(name);
    bool emptied = false;
    {
        const UniqueFd top(
            ::openat(fd_.get(), native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held = {};
        if (!top || ::fstat(top.get(), &held) != 0) return false;
        emptied = others && held.st_uid != ::geteuid() ? others->empty(top.get(), held, others->context)
                                                       : EmptyFolder(top.get(), others);
    }
    // The removal is tried even after an incomplete emptying, but true needs both to have
    // succeeded.
    return removeFolder(name) && emptied;
}

bool OwnFolder::rename(const QString& from, const OwnFolder& to, const QString& toName,
                       bool noReplace) const {
    if (!fd_ || !to.fd_ || !isOneName(from) || !isOneName(toName)) {
        // Callers read errno after a false answer, so a rejected argument has to set it just as a
        // failed system call would.
        errno = EINVAL;
        return false;
    }
    return ::renameat2(fd_.get(), QFile::encodeName(from).constData(), to.fd_.get(),
                       QFile::encodeName(toName).constData(), noReplace ? RENAME_NOREPLACE : 0) == 0;
}

bool OwnFolder::setMode(mode_t mode) const {
    return fd_ && ::fchmod(fd_.get(), mode) == 0;
}

// 0 stands for an absent entry and also for one that cannot be looked at. A link is reported as a
// link, whatever it points to.
mode_t OwnFolder::kindOf(const QString& name) const {
    struct stat st = {};
    if (!fd_ || !isOneName(name) ||
        ::fstatat(fd_.get(), QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// Entries that EachEntry reports by name alone are listed too. Sorting makes the result
// independent of the order in which the file system returns them.
QStringList OwnFolder::names() const {
    QStringList out;
    if (!fd_) return out;
    EachEntry(
        fd_.get(), [&](const char* name, const struct stat&) { out << QFile::decodeName(name); },
        [&](const char* name) { out << QFile::decodeName(name); });
    out.sort();
    return out;
}

bool OwnFolder::sync() const {
    return fd_ && ::fsync(fd_.get()) == 0;
}

qint64 OwnFolder::freeBytes() const {
    struct statvfs st = {};
    if (!fd_ || ::fstatvfs(fd_.get(), &st) != 0) return -1;
    // f_bavail counts the blocks open to ordinary users, without those reserved for root: 1000
    // blocks of 4096 bytes give 4096000.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

// If the parent cannot be reached, own_ stays empty and error_ holds the reason; the destructor
// then has nothing to remove.
WorkFolder::WorkFolder(const QString& parent, const QString& prefix) {
    parent_ = OwnFolder::reach(parent, error_);
    if (parent_) own_ = parent_.newFolder(prefix, 0700, error_);
}

WorkFolder::~WorkFolder() {
    if (!own_) return;
    // Taken before own_ is reset, because the path goes with it. Resetting closes the folder's
    // handle before parent_ removes the tree by name.
    const QString name = own_.path().mid(own_.path().lastIndexOf(QLatin1Char('/')) + 1);
    own_ = OwnFolder();
    parent_.removeTree(name);
}

// The path leads through the descriptor table of whichever process opens it, so it is valid only
// while fd is open there.
QString DescriptorPath(int fd) {
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

bool EmptyFolder(int dirFd, const OwnFolder::Emptier* others) {
    return emptyAt(dirFd, 0, others);
}

namespace {

// The folder above path, reached by the rule, and the last name of path.
OwnFolder parentOf(const QString& path, QString& name, QString& error, mode_t makeMode = 0) {
    const QString clean = QDir::cleanPath(path);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    // "/etc/x/a.conf" splits into "/etc/x" and "a.conf", and "/a" into "/" and "a". A path without
    // a slash, or "/" alone, names no file. A relative "a/b" gets through here but is turned down
    // by reach.
    if (slash < 0 || slash == clean.size() - 1) {
        error = QStringLiteral("\"%1\" names no file").arg(path);
        return {};
    }
    name = clean.mid(slash + 1);
    return OwnFolder::reach(slash == 0 ? QStringLiteral("/") : clean.left(slash), error, makeMode);
}

} // namespace

bool AppendToFile(const QString& path, const QByteArray& bytes, QString* error) {
    QString name, why;
    const OwnFolder folder = parentOf(path, name, why);
    const bool ok = folder && folder.appendFile(name, bytes, why);
    if (!ok && error) *error = why;
    return ok;
}

bool PutFile(const QString& path, const QByteArray& bytes, QString& error, mode_t mode, bool sync) {
    QString name;
    const OwnFolder folder = parentOf(path, name, error);
    return folder && folder.putFile(name, bytes, error, mode, sync);
}

bool RemoveFile(const QString& path) {
    QString name, error;
    const OwnFolder folder = parentOf(path, name, error);
    // A parent that does not exist means the file is gone too, which is success; a parent that is
    // refused or cannot be opened is not.
    if (!folder) return folder.missing();
    return folder.remove(name);
}

// Makes every missing folder along the path with this mode, not just the last. An existing folder
// succeeds with its mode unchanged if it passes the checks.
bool MakeFolder(const QString& path, mode_t mode, QString& error) {
    return bool(OwnFolder::reach(path, error, mode));
}

} // namespace platform
