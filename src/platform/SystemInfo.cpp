#include "platform/SystemInfo.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <unistd.h>

namespace platform {

// Linux has no Windows version: the lookup reports version 0.0 through the wide form (as
// every supported Windows would), so the version code comes from the product name, which
// never begins with "Windows Server 2008": a Linux host always carries code 1.
OsVersionInfo osVersionInfo() {
    OsVersionInfo info;
    info.wideAvailable = true;
    info.structSize = 276;
    info.major = 0;
    info.minor = 0;
    return info;
}

VersionTriple parseVersionTriple(const QString& release) {
    static const QRegularExpression lead(QStringLiteral("^\\s*(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    VersionTriple v;
    const QRegularExpressionMatch m = lead.match(release);
    if (!m.hasMatch()) return v;
    v.major = m.captured(1).toInt();
    v.minor = m.captured(2).toInt(); // "" reads as 0
    v.bugFix = m.captured(3).toInt();
    return v;
}

VersionTriple osVersionTriple() {
    return parseVersionTriple(QSysInfo::kernelVersion());
}

QString osName() {
    QString name = QSysInfo::prettyProductName();
    if (name.isEmpty() || name == QLatin1String("unknown"))
        name = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
    return name;
}

qint64 installedMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return qint64(pages) * qint64(pageSize);
    // Fall back on the kernel's own line: "MemTotal:  16318164 kB".
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        while (!meminfo.atEnd()) {
            const QByteArray line = meminfo.readLine();
            if (!line.startsWith("MemTotal:")) continue;
            const QList<QByteArray> parts = line.mid(9).simplified().split(' ');
            bool ok = false;
            const qint64 kb = parts.value(0).toLongLong(&ok);
            if (ok) return kb * 1024;
        }
    }
    return 0;
}

int processorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<int>(n);
    return qMax(1, QThread::idealThreadCount());
}

} // namespace platform
