#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
    qputenv("VUZEVAV_REGISTRY_FILE", registryFile().toLocal8Bit());
    qputenv("VUZEVAV_DEBUG_LOG", debugLogFile().toLocal8Bit());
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
    return QStringLiteral(VZ_BIN_DIR);
}

} // namespace testenv
