// The rule every folder and file root writes goes through: reached from "/" through handles that
// follow no link, each folder checked on its handle, anything another account can change refused
// with its name and owner. Run as root with the engine's account playing the other account.
#include "platform/OwnFolder.h"
#include "support/Accounts.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using platform::OwnFolder;
using testenv::engineAccount;
using testenv::makeFolder;
using testenv::makeLink;

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// chmod sets the exact mode afterwards, since the umask would cut one given at creation. With
// accounts set the file goes to the engine's account, which takes root.
void writeFile(const QString& path, const QByteArray& bytes, mode_t mode = 0600, bool accounts = false) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    ASSERT_EQ(::chmod(native(path).constData(), mode), 0);
    if (accounts) {
        ASSERT_EQ(::chown(native(path).constData(), engineAccount().uid, engineAccount().gid), 0);
    }
}

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<gone>");
}

} // namespace

// Each case lays out one thing the account has a hand in and asks for a folder at or beyond it;
// reach has to stop there and name that piece. The reasons spell the owner as postgres, so the
// engine's account must have that name.
TEST(OwnFolder, WhatAnotherAccountCanChangeOnTheWayIsRefusedNamingItAndItsOwner) {
    REQUIRE_ROOT_AND_ACCOUNT();
    QTemporaryDir scratch;
    const QString top = scratch.path();
    // Root's folder that only root may change, holding what root aims at.
    makeFolder(top + QStringLiteral("/roots"), 0700);
    struct Case {
        const char* name;
        std::function<void(const QString& place)> layOut; // below place
        QString path;                                     // reached, below place
        QString named;                                    // named in the reason, below place
        QString why;                                      // the reason, %1 the named path
    };
    const uid_t account = engineAccount().uid;
    const Case cases[] = {
        {"a folder of the account's on the way",
         [](const QString& p) {
             // Data is root's and closed to others, but the owner of theirs could rename it and
             // put another in its place.
             makeFolder(p + QStringLiteral("/theirs"), 0755, true);
             makeFolder(p + QStringLiteral("/theirs/Data"), 0700);
         },
         QStringLiteral("/theirs/Data"), QStringLiteral("/theirs"),
         QStringLiteral("the folder \"%1\" belongs to \"postgres\"")},
        {"a folder of root's everyone may write to",
         [](const QString& p) {
             // Data comes first and open gets its mode last; without the sticky bit, everyone who
             // may write there may also rename or remove Data.
             makeFolder(p + QStringLiteral("/open/Data"), 0700);
             makeFolder(p + QStringLiteral("/open"), 0777);
         },
         QStringLiteral("/open/Data"), QStringLiteral("/open"),
         QStringLiteral("others may write to the folder \"%1\" (its owner is \"root\", mode 0777)")},
        {"an access list letting the account write",
         [account](const QString& p) {
             makeFolder(p + QStringLiteral("/listed/Data"), 0700);
             makeFolder(p + QStringLiteral("/listed"), 0700);
             // 7 is read, write and passage. It shows in the group digit, so 0700 becomes 0770 in
             // the reason.
             ASSERT_TRUE(testenv::grantThroughAccessList(p + QStringLiteral("/listed"), account, 7));
         },
         // The list's mask, which lets the entry write, is what the mode shows for the group.
         QStringLiteral("/listed/Data"), QStringLiteral("/listed"),
         QStringLiteral("others may write to the folder \"%1\" (its owner is \"root\", mode 0770)")},
        {"a default access list handing what is made to the account, its own list giving only passage",
         [account](const QString& p) {
             makeFolder(p + QStringLiteral("/inherits"), 0700);
             // 1, passage alone, goes into the folder's own list and 7 into its default list,
             // which whatever is made inside inherits. Hence the folder is refused even though the
             // account cannot write in it.
             ASSERT_TRUE(testenv::grantThroughAccessList(p + QStringLiteral("/inherits"), account, 1, 7));
         },
         QStringLiteral("/inherits"), QStringLiteral("/inherits"),
         QStringLiteral(
             "others may change what is made in the folder \"%1\" (its owner is \"root\", its default "
             "access list lets \"postgres\" write)")},
        {"a link of the account's to root's folder",
         [](const QString& p) {
             makeFolder(p + QStringLiteral("/place"), 0755);
             // The parent of place is the scratch folder, where roots lies. The target belongs to
             // root and is closed to others; it is the link that is refused, for its owner.
             makeLink(QFileInfo(p).absolutePath() + QStringLiteral("/roots"),
                      p + QStringLiteral("/place/via"), true);
         },
         QStringLiteral("/place/via"), QStringLiteral("/place/via"),
         QStringLiteral("\"%1\" is a link (its owner is \"postgres\")")},
        {"a file of the account's where a folder belongs, in root's sticky folder",
         [](const QString& p) {
             // In a sticky folder every account may add names but remove or rename just its own,
             // so the account can take new2 before root does.
             makeFolder(p + QStringLiteral("/sticky"), 01777);
             writeFile(p + QStringLiteral("/sticky/new2"), "mine", 0644, true);
         },
         QStringLiteral("/sticky/new2/Data"), QStringLiteral("/sticky/new2"),
         QStringLiteral("\"%1\" is no folder (its owner is \"postgres\")")},
    };
    const QString roots = top + QStringLiteral("/roots");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString place = top + QStringLiteral("/case%1").arg(++n);
        makeFolder(place, 0755);
        c.layOut(place);
        // Looked at, and asked to make what is missing: refused either way, nothing made.
        for (const mode_t make : {mode_t(0), mode_t(0700)}) {
            QString why;
            const OwnFolder folder = OwnFolder::reach(place + c.path, why, make);
            EXPECT_FALSE(folder.isOpen());
            EXPECT_TRUE(folder.refused());
            EXPECT_EQ(why, c.why.arg(place + c.named));
        }
        // Nothing may have been made behind the account's link or below the file in the way. Both
        // are looked at after each case, though just one case lays out each of these.
        EXPECT_EQ(QDir(roots).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        EXPECT_FALSE(QFileInfo::exists(place + QStringLiteral("/sticky/new2/Data")));
    }
}

TEST(OwnFolder, RootsStickyFolderAndRootsLinksArePassedAndWhatIsMadeHasItsModeWhateverTheUmask) {
    REQUIRE_ROOT_AND_ACCOUNT();
    QTemporaryDir scratch;
    const QString top = scratch.path();
    makeFolder(top + QStringLiteral("/sticky"), 01777);
    makeFolder(top + QStringLiteral("/real"), 0755);
    // This link is root's own, so it is followed even inside the sticky folder.
    makeLink(top + QStringLiteral("/real"), top + QStringLiteral("/sticky/via"));
    // With umask 0 nothing is cut from the mode asked for, so one wider than 0700 would show. The
    // old mask comes back before an assertion can end the test early.
    const mode_t was = ::umask(0);
    QString why;
    const OwnFolder made = OwnFolder::reach(top + QStringLiteral("/sticky/via/a/b"), why, 0700);
    ::umask(was);
    ASSERT_TRUE(made.isOpen()) << why.toStdString();
    // path names the folder reached with links resolved: sticky/via/a/b is real/a/b.
    EXPECT_EQ(made.path(), top + QStringLiteral("/real/a/b"));
    for (const char* part : {"/real/a", "/real/a/b"}) {
        struct stat st = {};
        // lstat looks at the entry itself, so a link standing here would show its own mode and
        // fail.
        ASSERT_EQ(::lstat(native(top + QLatin1String(part)).constData(), &st), 0);
        // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << part;
        EXPECT_EQ(st.st_uid, 0u);
    }
    // The sticky folder itself is no place to end: others may write in it.
    const OwnFolder sticky = OwnFolder::reach(top + QStringLiteral("/sticky"), why);
    EXPECT_TRUE(sticky.refused());
    // A name the account took in it first is never taken for the folder to make.
    makeFolder(top + QStringLiteral("/sticky/taken"), 0700, true);
    // Root's sticky folder is passed, and the refusal comes one step later, at taken.
    const OwnFolder taken = OwnFolder::reach(top + QStringLiteral("/sticky/taken/Data"), why, 0700);
    EXPECT_TRUE(taken.refused());
    EXPECT_EQ(why, QStringLiteral("the folder \"%1/sticky/taken\" belongs to \"postgres\"").arg(top));
    EXPECT_FALSE(QFileInfo::exists(top + QStringLiteral("/sticky/taken/Data")));
}

TEST(OwnFolder, AFileIsNeverWrittenThroughALinkNorEmptiedBeforeItIsChecked) {
    REQUIRE_ROOT_AND_ACCOUNT();
    QTemporaryDir scratch;
    const QString top = scratch.path();
    makeFolder(top + QStringLiteral("/roots"), 0700);
    writeFile(top + QStringLiteral("/roots/secret"), "root's own words");
    makeFolder(top + QStringLiteral("/own"), 0700);
    // Three names, each unfit in its own way: a link to root's secret, a file of the account's,
    // and one everyone may write to.
    makeLink(top + QStringLiteral("/roots/secret"), top + QStringLiteral("/own/log"));
    writeFile(top + QStringLiteral("/own/theirs"), "the account's", 0600, true);
    writeFile(top + QStringLiteral("/own/open"), "open to all", 0666);
    QString why;
    const OwnFolder own = OwnFolder::reach(top + QStringLiteral("/own"), why);
    ASSERT_TRUE(own.isOpen()) << why.toStdString();
    for (const char* name : {"log", "theirs", "open"}) {
        SCOPED_TRACE(name);
        // O_TRUNC empties a file in the very call that opens it, so a check on the handle after
        // that would come too late; the contents compared below show that nothing was emptied.
        for (const int flags : {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_TRUNC}) {
            EXPECT_FALSE(own.openFile(QLatin1String(name), flags, why));
            EXPECT_FALSE(why.isEmpty());
        }
        EXPECT_FALSE(own.appendFile(QLatin1String(name), "root's line", why));
    }
    EXPECT_EQ(contents(top + QStringLiteral("/roots/secret")), "root's own words");
    EXPECT_EQ(contents(top + QStringLiteral("/own/theirs")), "the account's");
    EXPECT_EQ(contents(top + QStringLiteral("/own/open")), "open to all");
    // Put whole, a file replaces the link itself.
    ASSERT_TRUE(own.putFile(QStringLiteral("log"), "new", why)) << why.toStdString();
    // Had the write gone through the link, secret would now read new.
    EXPECT_EQ(contents(top + QStringLiteral("/roots/secret")), "root's own words");
    EXPECT_EQ(contents(top + QStringLiteral("/own/log")), "new");
    // Reading follows links, so the text alone would not tell whether log is now a file.
    EXPECT_FALSE(QFileInfo(top + QStringLiteral("/own/log")).isSymLink());
}

TEST(OwnFolder, ATreeIsRemovedThroughHandlesAndTheLinksInItAreRemovedNotFollowed) {
    REQUIRE_ROOT_AND_ACCOUNT();
    QTemporaryDir scratch;
    const QString top = scratch.path();
    makeFolder(top + QStringLiteral("/roots"), 0700);
    writeFile(top + QStringLiteral("/roots/keep-me.txt"), "kept");
    makeFolder(top + QStringLiteral("/own/work/base/deep"), 0700);
    writeFile(top + QStringLiteral("/own/work/base/deep/f"), "x");
    // Followed, this link would lead the removal into roots and take keep-me.txt with it.
    makeLink(top + QStringLiteral("/roots"), top + QStringLiteral("/own/work/base/victim"));
    makeLink(top + QStringLiteral("/roots"), top + QStringLiteral("/own/link-only"));
    QString why;
    const OwnFolder own = OwnFolder::reach(top + QStringLiteral("/own"), why);
    ASSERT_TRUE(own.isOpen()) << why.toStdString();
    EXPECT_TRUE(own.removeTree(QStringLiteral("work")));
    // Here the name asked for is itself a link: it goes, its target stays.
    EXPECT_TRUE(own.removeTree(QStringLiteral("link-only")));
    // A name that is not there counts as removed.
    EXPECT_TRUE(own.removeTree(QStringLiteral("not-there")));
    // System adds dangling links to the listing, which would otherwise be passed over.
    EXPECT_EQ(
        QDir(top + QStringLiteral("/own")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
    EXPECT_EQ(contents(top + QStringLiteral("/roots/keep-me.txt")), "kept");
}
