// VControl.exe: the control program of one Vantorel server. Started by the monitor as
// "VControl.exe <ID> <version>". It runs the server's PostgreSQL engine.
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "vcontrol/BackupPolicy.h"
#include "vcontrol/ControlConfig.h"
#include "vcontrol/ControlProgram.h"
#include "vcontrol/EngineAccount.h"
#include "vcontrol/LogFile.h"
#include "vcontrol/PreferenceStore.h"
#include "vcontrol/Sessions.h"

#include <cstdio>
#include <cstring>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &c, 1);
}

// The reason for giving up goes to stderr (the monitor that launched us reads it) and, when the
// server's Logs folder exists already, to the server's own log; no folder is created for it.
void complain(const QString& text, const QString& dataFolder = {}) {
    const QByteArray bytes = "VControl: " + text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
    if (dataFolder.isEmpty()) return;
    const QString logs = dataFolder + QStringLiteral("/Logs");
    if (QFileInfo(logs).isDir())
        VControl::LogFile(logs + QLatin1Char('/') + QLatin1String(VControl::kServerLogName))
            .append(QStringLiteral("VControl gives up: ") + text);
}

bool isVersion(const QString& text) {
    if (text.size() != 7) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// Makes the regular files of this account in the open folder dir private (mode 0600) when
// names is empty, else only those names; each is opened through the folder without following a
// link, so a name swapped meanwhile changes nothing else.
void makeFilesPrivate(int dir, const QStringList& names = {}) {
    QStringList all = names;
    if (all.isEmpty())
        VControl::EachEntry(
            dir,
            [&](const char* name, const struct stat& st) {
                if (S_ISREG(st.st_mode)) all << QFile::decodeName(name);
            },
            [](const char*) {});
    for (const QString& name : all) {
        const int file = ::openat(dir, QFile::encodeName(name).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0) continue;
        struct stat st = {};
        if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
            ::fchmod(file, st.st_mode & 0700);
        ::close(file);
    }
}

// Folders this program made before it kept its files private: its logs and exports (the
// database's own folder is kept private by the engine), reached by the rule.
void makePrivate(const QString& dataFolder) {
    QString why;
    const platform::OwnFolder data = platform::OwnFolder::reach(dataFolder, why);
    for (const QString& name : {QStringLiteral("Logs"), QStringLiteral("Export")}) {
        const platform::OwnFolder folder = data.folder(name, why);
        if (!folder) continue;
        folder.setMode(0700);
        makeFilesPrivate(folder.fd());
    }
}

// This server's backups that an earlier version left readable are made private (0600); a folder
// that is one of the program's own default folders is made 0700, a folder the user chose is left
// as it is. The folder is reached by the rule (one another account can change is left alone, and
// the folder itself is no link), and only regular files of this account that are named as this
// server's backups are changed.
void makeBackupsPrivate(const QString& folder, const QString& id, bool ownFolder) {
    if (folder.isEmpty() || !QFileInfo(folder).isAbsolute()) return;
    QString why;
    const platform::OwnFolder dir = platform::OwnFolder::reach(folder, why, 0, true);
    if (!dir) return;
    const struct stat st = dir.stat();
    if (ownFolder && st.st_uid == ::geteuid() && (st.st_mode & 077)) dir.setMode(0700);
    const QStringList backups = VControl::ListBackups(folder, id);
    if (!backups.isEmpty()) makeFilesPrivate(dir.fd(), backups);
}

// Every folder this server keeps or kept its backups in: the program's own default folders of
// this version and earlier ones ("Backup" in the data folder, beside it, and in the server's
// folder of the base folder), then the schedule's folder and those a backup was noted to write
// to (folders picked for one backup among them).
void makeAllBackupsPrivate(const VControl::ControlConfig& config) {
    QStringList own = {config.dataFolder + QStringLiteral("/Backup"),
                       QFileInfo(config.dataFolder).absolutePath() + QStringLiteral("/Backup")};
    if (const QString base = VControl::BaseFolder(); !base.isEmpty())
        own << base + QLatin1Char('/') + config.id + QStringLiteral("/Backup");
    QStringList chosen = {
        VControl::BackupSettings::fromRecord(
            QString::fromUtf8(VControl::PreferenceStore(config.dataFolder).read(QStringLiteral("%backup"))))
            .target};
    QFile noted(config.dataFolder + QStringLiteral("/Logs/.backup-folders"));
    if (noted.open(QIODevice::ReadOnly))
        for (const QByteArray& line : noted.readAll().split('\n'))
            if (!line.isEmpty()) chosen << QString::fromUtf8(QByteArray::fromPercentEncoding(line));
    QSet<QString> done;
    for (const QString& folder : own)
        if (!done.contains(QDir::cleanPath(folder))) {
            done.insert(QDir::cleanPath(folder));
            makeBackupsPrivate(folder, config.id, true);
        }
    for (const QString& folder : chosen)
        if (platform::IsFileSystemPath(folder) && !done.contains(QDir::cleanPath(folder))) {
            done.insert(QDir::cleanPath(folder));
            makeBackupsPrivate(folder, config.id, false);
        }
}

} // namespace

int main(int argc, char** argv) {
    // The caller's client settings (a password file, a service, another address) are not the
    // program's: gone before anything could read them, and before any thread exists.
    VControl::ForgetCallersClientSettings();
    // Everything this program and the engine it starts write (logs, dumps, backups, staging
    // copies) is private to the account it runs as.
    ::umask(077);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 2 || !isVersion(args.at(1))) {
        complain(QStringLiteral("usage: VControl.exe <server ID> <monitor version, seven digits>"));
        return 2;
    }
    VControl::ControlConfig config;
    QString error;
    if (!VControl::LoadConfig(args.at(0), config, error)) {
        complain(error);
        return 2;
    }
    // Run as root, a data folder another account can change is refused before anything is made,
    // written or read in it (its logs, notes and backups would be reached through that account's
    // links), and again once its folders are made.
    if (!VControl::DataFolderOutOfOthersReach(config.dataFolder, error)) {
        complain(error);
        return 3;
    }
    if (!VControl::CreateDataFolders(config.dataFolder, error)) {
        complain(error, config.dataFolder);
        return 3;
    }
    if (!VControl::DataFolderOutOfOthersReach(config.dataFolder, error)) {
        complain(error);
        return 3;
    }
    makePrivate(config.dataFolder);

    // Before the start settles the notes of where backups were written.
    makeAllBackupsPrivate(config);

    VControl::ControlProgram program(config);
    // Tests shorten the time a monitor has to complete a message.
    if (const int ms = qEnvironmentVariableIntValue("VCONTROL_FRAME_TIMEOUT_MS"); ms > 0)
        program.setFrameTimeout(ms);
    // Tests shorten the wait for a lock held by a user's session.
    if (const int ms = qEnvironmentVariableIntValue("VCONTROL_LOCK_TIMEOUT_MS"); ms > 0)
        program.setLockTimeout(ms);
    QObject::connect(
        &program, &VControl::ControlProgram::finished, &app, [](int code) { QCoreApplication::exit(code); },
        Qt::QueuedConnection);

    // A termination request stops the database cleanly instead of leaving it behind.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        struct sigaction sa = {};
        sa.sa_handler = onTerminate;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &program, [&program, notifier] {
            notifier->setEnabled(false);
            program.shutDown(QStringLiteral("Termination requested"));
        });
    }

    if (!program.start(error)) {
        // The server's log has the reason already.
        complain(error);
        return 4;
    }
    return app.exec();
}
