/*
 * Gives a test process its own home by creating a temporary folder and pointing environment
 * variables into it, and lets a test cap the size of the files it writes. The home, registry and
 * log paths derive from one shared folder object, so makePrivateHome must run before they are
 * asked for and before other code reads the variables.
 */
#include "support/TestEnv.h"

#include <csignal>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/resource.h>

namespace testenv {
namespace {
QTemporaryDir* privateRoot = nullptr;
}

void makePrivateHome() {
    if (privateRoot) return;
    privateRoot = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/vuzevav-test-XXXXXX"));
    const QString root = privateRoot->path();
    QDir().mkpath(root + QStringLiteral("/Documents"));
    QDir().mkpath(root + QStringLiteral("/.config"));
    qputenv("HOME", root.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", (root + QStringLiteral("/Documents")).toLocal8Bit());
    // registryFile() and debugLogFile() build on privateRoot, so the folder has to exist by now.
    qputenv("VUZEVAV_REGISTRY_FILE", registryFile().toLocal8Bit());
    qputenv("VUZEVAV_DEBUG_LOG", debugLogFile().toLocal8Bit());
}

void removePrivateHome() {
    if (!privateRoot) return;
    // VUZEVAV_KEEP_TEST_HOME keeps it for a look after a failure.
    if (qEnvironmentVariableIsSet("VUZEVAV_KEEP_TEST_HOME")) privateRoot->setAutoRemove(false);
    // The QTemporaryDir destructor deletes the folder tree, unless auto-remove was switched off
    // above.
    delete privateRoot;
    privateRoot = nullptr;
}

QString home() {
    return privateRoot ? privateRoot->path() : QString();
}
QString documents() {
    return home() + QStringLiteral("/Documents");
}
QString registryFile() {
    return home() + QStringLiteral("/.config/Vantorel/registry.json");
}
QString debugLogFile() {
    return home() + QStringLiteral("/debug.log");
}

QString debugLog() {
    QFile f(debugLogFile());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

QString binDir() {
    // A copy of the tree that a run as another account can reach names itself.
    const QString copy = qEnvironmentVariable("VUZEVAV_TEST_BIN_DIR");
    return copy.isEmpty() ? QStringLiteral(VZ_BIN_DIR) : copy;
}

FileSizeLimit::FileSizeLimit(qint64 maxBytes) {
    // The default action of SIGXFSZ ends the process. The signal stays ignored after this object
    // is gone.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
    savedCur_ = qint64(limit.rlim_cur);
    // Only the soft limit is lowered; the untouched hard limit lets the destructor raise it again
    // without privileges.
    limit.rlim_cur = rlim_t(maxBytes);
    active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
    if (!active_) return;
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = rlim_t(savedCur_);
    setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace testenv
