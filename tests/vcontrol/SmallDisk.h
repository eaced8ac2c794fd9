#pragma once
// A small file system of its own (tmpfs) mounted on a test folder, for disks that fill up.
// Mounting needs root; without it ok() is false and the test says why it skips.
#include <QDir>
#include <QProcess>
#include <QString>

namespace vctest {

class SmallDisk {
public:
    SmallDisk(const QString& folder, const QString& size) : folder_(folder) {
        QDir().mkpath(folder);
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=") + size + QStringLiteral(",mode=0700"), QStringLiteral("tmpfs"),
                     folder});
        mounted_ = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
                   mount.exitCode() == 0;
        if (!mounted_) why_ = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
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
    QString folder_;
    QString why_;
    bool mounted_ = false;
};

} // namespace vctest
