#pragma once
// A small file system of its own (tmpfs) mounted on a test folder, for disks that fill up, and
// what tests of a full disk share. Mounting needs root; without it ok() is false and the test says
// why it skips.
#include "ControlHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <memory>
#include <string>
#include <sys/statvfs.h>

namespace vctest {

inline constexpr qint64 MB = 1 << 20;

// Free bytes on the disk that holds folder (-1 when it cannot be told).
inline qint64 freeBytes(const QString& folder) {
    struct statvfs st = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &st) != 0) return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

inline bool copyTree(const QString& from, const QString& to) {
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
    return cp.waitForFinished(120000) && cp.exitStatus() == QProcess::NormalExit && cp.exitCode() == 0;
}

inline qint64 treeBytes(const QString& folder) {
    QProcess du;
    du.start(QStringLiteral("du"), {QStringLiteral("-sb"), folder});
    if (!du.waitForFinished(60000)) return -1;
    return QString::fromLatin1(du.readAllStandardOutput()).section(QLatin1Char('\t'), 0, 0).toLongLong();
}

class SmallDisk {
public:
    SmallDisk(const QString& folder, const QString& size)
        : SmallDisk(folder, {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                             QStringLiteral("size=") + size + QStringLiteral(",mode=0700"),
                             QStringLiteral("tmpfs"), folder}) {}
    // Another folder of a small disk shown at folder too (a bind mount): the same file system.
    static SmallDisk Alias(const QString& of, const QString& folder) {
        return SmallDisk(folder, {QStringLiteral("--bind"), of, folder});
    }
    SmallDisk(SmallDisk&& other) noexcept
        : folder_(other.folder_), why_(other.why_), mounted_(other.mounted_) {
        other.mounted_ = false;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        QProcess umount;
        umount.start(QStringLiteral("umount"), {QStringLiteral("-l"), folder_});
        umount.waitForFinished(10000);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool ok() const { return mounted_; }
    std::string why() const { return "a small file system could not be mounted: " + why_.toStdString(); }

private:
    SmallDisk(const QString& folder, const QStringList& args) : folder_(folder) {
        QDir().mkpath(folder);
        QProcess mount;
        mount.start(QStringLiteral("mount"), args);
        mounted_ = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
                   mount.exitCode() == 0;
        if (!mounted_) why_ = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
    }

    QString folder_;
    QString why_;
    bool mounted_ = false;
};

// Stops the server m is the monitor of and moves its cluster onto a small disk of its own, mounted
// on the folder that holds it (home), with room bytes free beside it. Null with why when it could
// not be moved; a disk that is not ok() could not be mounted (the test skips).
inline std::unique_ptr<SmallDisk> MoveOntoSmallDisk(ControlHarness& h, MonitorLink* m, qint64 room,
                                                    QString& home, std::string& why) {
    m->send("kQIT");
    if (!m->expect("kQIT", 60000) || !h.waitFinished(60000)) {
        why = "the server did not stop";
        return nullptr;
    }
    const QString cluster = QFileInfo(h.dataFolder() + QStringLiteral("/database")).canonicalFilePath();
    home = QFileInfo(cluster).absolutePath();
    const QString saved = h.scratch() + QStringLiteral("/saved");
    const qint64 bytes = copyTree(cluster, saved) ? treeBytes(saved) : -1;
    if (bytes <= 0) {
        why = "the cluster could not be copied aside";
        return nullptr;
    }
    auto disk = std::make_unique<SmallDisk>(home, QString::number((bytes + room) / MB) + QStringLiteral("m"));
    if (disk->ok() && !copyTree(saved, cluster)) {
        why = "the cluster could not be copied onto the small disk";
        return nullptr;
    }
    QDir(saved).removeRecursively();
    return disk;
}

} // namespace vctest
