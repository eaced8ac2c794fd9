#include "support/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testenv {

Account accountNamed(const char* name) {
    Account a;
    if (const passwd* pw = ::getpwnam(name)) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        a.home = QString::fromLocal8Bit(pw->pw_dir);
    }
    return a;
}

Account engineAccount() {
    return accountNamed("postgres");
}

int asAccount(const Account& a, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(1, &a.gid) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0) ::_exit(255);
        ::_exit(body() & 0x7f);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace testenv
