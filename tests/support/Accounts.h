#pragma once
// Operating-system accounts for tests that act as another user: found by name, and a forked
// child switched to one of them.
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

namespace testenv {

struct Account {
    uid_t uid = 0; // 0 when there is no such account
    gid_t gid = 0;
    QString home;
};

Account accountNamed(const char* name);
// The engine's account ("postgres").
Account engineAccount();
// Skips a test that needs to run as root with the engine's account apart.
#define REQUIRE_ROOT_AND_ACCOUNT()                                                                           \
    do {                                                                                                     \
        if (::geteuid() != 0) GTEST_SKIP() << "the engine's account exists apart only when run as root";     \
        if (testenv::engineAccount().uid == 0) GTEST_SKIP() << "no \"postgres\" account";                    \
    } while (0)

// Runs body in a child switched to account a; answers its exit code (-1 when it could not run
// as a). body: plain system calls only.
int asAccount(const Account& a, const std::function<int()>& body);

// A folder made by root (with the folders above it) with mode, the engine's account's when
// accounts; and a link at path to target, made by root, the engine's account's when accounts.
void makeFolder(const QString& path, mode_t mode, bool accounts = false);
void makeLink(const QString& target, const QString& path, bool accounts = false);

// Gives the account uid the rights perm (read 4, write 2, pass 1) on path through its POSIX
// access list, and with defaultPerm not -1 the rights defaultPerm on what is made in the folder
// path through its default access list; the owner, the group and others keep what the mode gives
// them (the mode's group bits then show the list's mask). false when the file system refuses.
bool grantThroughAccessList(const QString& path, uid_t uid, int perm, int defaultPerm = -1);

// What a run of this test program needs, copied where another account can reach it: the build
// tree may sit in a folder closed to others (root's home, a private temporary folder). A fresh
// folder made by root under /tmp (/var/tmp where /tmp runs no programs; 0755, every file root's
// and writable by root only) holds the build's runnable tree as "<folder>/bin": this test
// program, the control program, the pictures. Removed with this object.
class ReachableCopy {
public:
    ReachableCopy(); // a test failure says what could not be copied
    bool ok() const { return ok_; }
    QString binDir() const { return dir_.path() + QStringLiteral("/bin"); }
    QString testProgram() const; // the copy of the running test program
    // An environment built from nothing for the copy run as another account: PATH, the locale,
    // TZ, the account's HOME, the offscreen platform, the copy's tree (VUZEVAV_TEST_BIN_DIR) and
    // the sanitizers' options of this run.
    QProcessEnvironment environment(const Account& a) const;

private:
    QTemporaryDir dir_;
    bool ok_ = false;
};

} // namespace testenv
