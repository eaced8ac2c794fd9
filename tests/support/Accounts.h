#pragma once
// Operating-system accounts for tests that act as another user: found by name, and a forked
// child switched to one of them.
#include <QString>

#include <functional>
#include <sys/types.h>

namespace testenv {

struct Account {
    uid_t uid = 0; // 0 when there is no such account
    gid_t gid = 0;
    QString home;
};

Account accountNamed(const char* name);
// The engine's account ("postgres").
Account engineAccount();

// Runs body in a child switched to account a; answers its exit code (-1 when it could not run
// as a). body: plain system calls only.
int asAccount(const Account& a, const std::function<int()>& body);

} // namespace testenv
