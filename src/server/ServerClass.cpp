#include "server/ServerClass.h"

#include <cstring>
#include <utility>

#include "app/App.h"
#include "app/BuilderModule.h"
#include "app/CharacterReferences.h"
#include "app/DataModuleValid.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/KnownFolders.h"
#include "platform/OwnFolder.h"
#include "platform/Process.h"
#include "platform/Prompt.h"
#include "platform/SystemInfo.h"
#include "platform/TcpListeners.h"
#include "server/ProcessCheck.h"
#include "server/VVuzevav.h"
#include "server/WindowHooks.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTimer>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VVuzevav {

namespace {

void updateStatus() {
    if (auto* window = MainWindow()) window->UpdateStatus();
}

// Control program start-up failures: logged with these codes and shown to the user.
enum LaunchFailure : qint64 {
    ProgramMissing = 1,
    NotStarted = 2,
    ListenFailed = 3,
    BadConfiguration = 4,
    EndedBeforeConnecting = 5,
    NoConnectionInTime = 6,
    PortTaken = 7,
};

} // namespace

QString BaseFolder() {
    if (App::exists()) return App::instance().DefaultDataFolder();
    // Without the application object (tools, tests) the same folder is derived directly.
    const QString documents = platform::documentsFolder();
    if (documents.isEmpty()) return {};
    const QString base = QDir(documents).absoluteFilePath(QStringLiteral("Vantorel"));
    if (QString why; !QFileInfo(base).isDir() && !platform::MakeFolder(base, 0700, why)) return {};
    return base;
}

namespace {

// The code of character i of a text or of UTF-8 bytes (only ASCII matters below).
inline char16_t at(QStringView text, qsizetype i) {
    return text[i].unicode();
}
inline char16_t at(QByteArrayView text, qsizetype i) {
    return char16_t(static_cast<unsigned char>(text[i]));
}

// Calls record(start, length) for each piece of a raw user list that is ended by a ";" that does
// not close a character reference; the text after the last such ";" is no record.
template <class View, class F> void forEachRecord(View userlist, F&& record) {
    qsizetype start = 0;
    for (qsizetype i = 0; i < userlist.size();) {
        const char16_t c = at(userlist, i);
        if (c == u'&') {
            if (const qsizetype entity = CharacterReferences::ReferenceAt(userlist, i)) {
                i += entity;
                continue;
            }
        } else if (c == u';') {
            record(start, i - start);
            start = i + 1;
        }
        ++i;
    }
}

} // namespace

qint64 UserCount(const QString& userlist) {
    qint64 count = 0;
    forEachRecord(QStringView(userlist), [&](qsizetype, qsizetype) { ++count; });
    return count;
}

qint64 UserCount(QByteArrayView utf8) {
    // As forEachRecord counts them, jumping from one "&" or ";" to the next: a list of many
    // users is mostly other bytes.
    const char* const begin = utf8.data();
    const qsizetype n = utf8.size();
    qint64 count = 0;
    qsizetype nextAmp = -1, nextSemi = -1; // positions found ahead; n when there is none
    auto find = [&](char c, qsizetype from) -> qsizetype {
        const void* p = from < n ? std::memchr(begin + from, c, size_t(n - from)) : nullptr;
        return p ? static_cast<const char*>(p) - begin : n;
    };
    for (qsizetype i = 0; i < n;) {
        if (nextAmp < i) nextAmp = find('&', i);
        if (nextSemi < i) nextSemi = find(';', i);
        if (nextSemi < nextAmp) {
            ++count;
            i = nextSemi + 1;
        } else if (nextAmp < n) {
            const qsizetype entity = CharacterReferences::ReferenceAt(utf8, nextAmp);
            i = nextAmp + (entity ? entity : 1);
        } else {
            break;
        }
    }
    return count;
}

QList<QStringList> UserRecords(const QString& userlist) {
    QList<QStringList> records;
    forEachRecord(QStringView(userlist), [&](qsizetype start, qsizetype length) {
        QStringList fields = userlist.mid(start, length).split(QLatin1Char(','));
        for (QString& field : fields)
            field = BuilderModule::DecodeHTML(field);
        records.append(fields);
    });
    return records;
}

namespace {
char16_t unit(QChar c) {
    return c.unicode();
}
char16_t unit(char c) {
    return uchar(c); // a byte over 0x7f is none of the characters looked for
}
template <class View> qint64 leadingNumber(View text) {
    const auto at = [&](qsizetype i) { return unit(text[i]); };
    qsizetype i = 0;
    while (i < text.size() && (at(i) == u' ' || at(i) == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (at(i) == u'-' || at(i) == u'+')) {
        negative = at(i) == u'-';
        ++i;
    }
    qint64 value = 0;
    for (; i < text.size() && at(i) >= u'0' && at(i) <= u'9'; ++i) {
        const int digit = at(i) - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}
} // namespace

qint64 LeadingNumber(QStringView text) {
    return leadingNumber(text);
}

qint64 LeadingNumber(QByteArrayView utf8) {
    return leadingNumber(utf8);
}

QString PidFromProcessList(const QString& listing, const QString& name) {
    if (name.isEmpty()) return {};
    const QString path = QLatin1Char('/') + name + QLatin1Char('/') + name;
    const QString debug = name + QStringLiteral(".debug");
    for (const QString& line : listing.split(QLatin1Char('\n'))) {
        if (!line.contains(path) && !line.contains(debug)) continue;
        QString pid = line.section(QStringLiteral("??"), 0, 0);
        pid.remove(QLatin1Char(' '));
        return pid;
    }
    return {};
}

ServerClass::~ServerClass() {
    Release();
}

QString ServerClass::GetDataPath() {
    return guarded("VVuzevav.ServerClass.GetDataPath", [&]() -> QString {
        if (!DataPath.isEmpty()) return QFileInfo(DataPath).isDir() ? DataPath : QString();
        return GetDataPath(BaseFolder());
    });
}

QString ServerClass::GetDataPath(const QString& base) {
    return guarded("VVuzevav.ServerClass.GetDataPath", [&]() -> QString {
        if (!DataPath.isEmpty()) return QFileInfo(DataPath).isDir() ? DataPath : QString();
        if (base.isEmpty()) return {};
        if (!QFileInfo(base + QLatin1Char('/') + ID).isDir()) return {};
        const QString data = DataFolderFor(ID, QString(), base);
        return QFileInfo(data).isDir() ? data : QString();
    });
}

void ServerClass::FindFolders() {
    FindFolders(DataPath.isEmpty() ? BaseFolder() : QString());
}

void ServerClass::FindFolders(const QString& baseFolder) {
    guarded("VVuzevav.ServerClass.FindFolders", [&] {
        const QString data = GetDataPath(baseFolder);
        if (data.isEmpty()) return;
        LogsFolder = data + QStringLiteral("/Logs");
        ModulesFolder = data + QStringLiteral("/Modules");
    });
}

QString ServerClass::GetPid(const QString& name) {
    return guarded("VVuzevav.ServerClass.GetPid", [&]() -> QString {
        // The name only filters the listing; it never becomes part of a command.
        QProcess ps;
        ps.start(QStringLiteral("ps"), {QStringLiteral("-A")});
        const bool finished = ps.waitForStarted(5000) && ps.waitForFinished(10000);
        const QString output = QString::fromLocal8Bit(ps.readAllStandardOutput());
        if (!finished || ps.exitStatus() != QProcess::NormalExit || ps.exitCode() != 0) {
            if (ps.state() != QProcess::NotRunning) {
                ps.kill();
                ps.waitForFinished(1000);
            }
            const int code = finished ? ps.exitCode() : -1;
            platform::prompt().message(
                QStringLiteral("VVuzevav.ServerClass.GetPid\n%1\n%2").arg(code).arg(output),
                platform::Icon::Stop);
            return {};
        }
        return PidFromProcessList(output, name);
    });
}

bool ServerClass::Connected() const {
    return (Reconnector && Reconnector->IsConnected()) || (Connector && Connector->IsConnected());
}

bool ServerClass::Send(const QString& keyword, const QString& data) {
    return guarded("VVuzevav.ServerClass.Send", [&]() -> bool {
        ConnectorClass* connection = nullptr;
        if (Reconnector && Reconnector->IsConnected())
            connection = Reconnector.get();
        else if (Connector && Connector->IsConnected())
            connection = Connector.get();
        if (!connection) return false;
        return connection->Send(keyword, data);
    });
}

bool ServerClass::Start() {
    return guarded("VVuzevav.ServerClass.Start", [&]() -> bool {
        // This server's own control program already listens for monitors: one an earlier run of
        // the monitor left running, or one whose database is stopped for a restore and starts
        // again by itself. It is taken over, as at start-up; a second one would find its port
        // taken.
        const quint16 controlPort = quint16(BasePort + 3);
        const bool validPort = BasePort >= 1 && BasePort <= 65532;
        const Process::ListenerCheck holder =
            validPort ? Process::CheckListener(QHostAddress(QHostAddress::LocalHost), controlPort, ID,
                                               BuilderModule::ComponentsFolder)
                      : Process::ListenerCheck();
        const bool ownProgram = holder.kind == Process::ListenerKind::ControlProgram;
        if (ownProgram && !Connected()) return TakeOver();
        if (Active(true)) return false;
        if (ownProgram) return TakeOver();

        Status = QStringLiteral("pending");
        updateStatus();

        // Anything that keeps the control program from starting is logged, shown, and the
        // status goes back to empty: "pending" stays only while a control program is expected.
        auto fail = [&](qint64 code, const QString& text, const QString& detail) {
            LogError(text, code, detail);
            platform::prompt().message(detail.isEmpty() ? text : text + QLatin1Char('\n') + detail,
                                       platform::Icon::Stop);
            if (Connector) Connector->Close();
            Connector.reset();
            Status.clear();
            updateStatus();
            return false;
        };

        const QString problem = ConfigurationProblem(ID, BasePort, DataPath);
        if (!problem.isEmpty())
            return fail(BadConfiguration, QStringLiteral("The server configuration cannot be used:"),
                        problem);

        // The control program would not get its port for monitors, and whatever holds it would
        // take the monitor's connections in its place.
        if (holder.kind == Process::ListenerKind::Other)
            return fail(PortTaken,
                        QStringLiteral("Port %1 is already in use by another program: the server cannot be "
                                       "started on it.")
                            .arg(controlPort),
                        QString());

        if (Connector) {
            Connector->Close();
            Connector.reset();
        }
        Connector = ConnectorPtr(new ConnectorClass(weak_from_this(), false));
        const quint16 port = quint16(BasePort + 2);
        if (!Connector->Listen(port))
            return fail(ListenFailed, QStringLiteral("Cannot listen on port %1 for VControl").arg(port),
                        QString());
        LogError(QStringLiteral("Listen on port ") + QString::number(Connector->Port()) +
                 QStringLiteral(" for VControl"));

        const QString components = BuilderModule::ComponentsFolder;
        const QString program = components.isEmpty()
                                    ? QString()
                                    : QDir(components).filePath(QStringLiteral("VControl/VControl.exe"));
        if (program.isEmpty() || !QFileInfo(program).isFile())
            return fail(ProgramMissing, QStringLiteral("VControl not found:"),
                        program.isEmpty() ? QStringLiteral("Components/VControl/VControl.exe") : program);

        // Its standard error is kept in a file of our own until it connects: when it gives up
        // first, its last line tells the user why. The file is in no folder at all (nobody can
        // put a link in its place), and the program gets the open file itself.
        platform::UniqueFd reasonFd(::memfd_create("vuzevav-vcontrol-errors", MFD_CLOEXEC));
        const platform::StartResult launched =
            platform::startDetached(program, {ID, VControlVersionArgument}, {}, reasonFd.get());
        if (!launched.started)
            return fail(NotStarted, QStringLiteral("VControl could not be started:"), launched.error);
        VControlPID = launched.pid;
        Connector->WatchLaunch(launched.pid, std::move(reasonFd));
        LogError(QStringLiteral("Starting VControl with ") + ID + QLatin1Char(' ') + VControlVersionArgument);
        return true;
    });
}

bool ServerClass::TakeOver() {
    LogError(QStringLiteral("VControl of this server is running already: taken over"));
    // "pending" until it reports its database running ("count"); it goes with the connection.
    Status = QStringLiteral("pending");
    updateStatus();
    if (!Connected()) {
        TakingOver = true;
        TryToConnect();
    }
    return true;
}

bool ServerClass::Stop(const QString& data) {
    return guarded("VVuzevav.ServerClass.Stop", [&]() -> bool {
        LogError(QStringLiteral("Stop DB ..."), 0, Keyword::Quit_ + QLatin1Char(' ') + data);
        if (!Send(Keyword::Quit_, data)) return false;
        Status = QStringLiteral("closing");
        updateStatus();
        return true;
    });
}

QString RestoreInterruptedText() {
    return Loc::MenuBackupRestoreCancelled() + QStringLiteral(": the connection to the server was lost.");
}

void ServerClass::ConnectionAttemptEnded(bool reached) {
    guarded("VVuzevav.ServerClass.ConnectionAttemptEnded", [&] {
        // A start that went to take over a running control program: one that could not be
        // reached after all leaves the server not running.
        if (std::exchange(TakingOver, false) && !reached && !Connected()) {
            LogError(QStringLiteral("VControl of this server could not be reached: not taken over"));
            MarkStopped();
        }
        const bool running = reached || !Status.isEmpty() || Connected();
        // Not running: its entry shows no user count.
        if (!running) {
            if (auto* window = MainWindow()) {
                window->SetUserCounter(ID, -1);
                window->InvalidateServerList();
            }
        }
        if (!StartIfUnreached) return;
        // A control program that answers runs this server already: it is taken over.
        if (running) {
            StartIfUnreached = false;
            return;
        }
        // During the start-up's attempts the start waits until every server has been tried.
        if (DeferAutoStart(shared_from_this())) return;
        StartIfUnreached = false;
        Start();
    });
    ConnectionAttemptFinished(this);
}

void ServerClass::TryToConnect() {
    guarded("VVuzevav.ServerClass.TryToConnect", [&] {
        if (Reconnector) Reconnector->Close();
        Reconnector.reset();
        if (BasePort < 1 || BasePort > 65532) {
            ConnectionAttemptEnded(false);
            return;
        }
        Reconnector = ConnectorPtr(new ConnectorClass(weak_from_this(), true));
        Reconnector->Connect(QStringLiteral("localhost"), quint16(BasePort + 3));
        // One shared time limit for every attempt (VVuzevav), not a timer each.
        if (Reconnector->AttemptPending()) WatchConnectionAttempt(shared_from_this());
    });
}

void ServerClass::WatchForControlProgram() {
    guarded("VVuzevav.ServerClass.WatchForControlProgram", [&] {
        programWatchClock_.start();
        if (!programWatch_) {
            programWatch_.reset(new QTimer);
            programWatch_->setInterval(WatchPeriodMs);
            const std::weak_ptr<ServerClass> self = weak_from_this();
            QObject::connect(programWatch_.get(), &QTimer::timeout, [self] {
                if (const auto s = self.lock()) s->watchTick();
            });
        }
        programWatch_->start();
    });
}

bool ServerClass::WatchingForControlProgram() const {
    return programWatch_ && programWatch_->isActive();
}

void ServerClass::watchTick() {
    guarded("VVuzevav.ServerClass.WatchForControlProgram", [&] {
        // Found, started or being reached by other means: nothing more to look for.
        if (Connected() || !Status.isEmpty() || programWatchClock_.elapsed() > WatchLimitMs || BasePort < 1 ||
            BasePort > 65532) {
            programWatch_->stop();
            return;
        }
        if (Reconnector && Reconnector->AttemptPending()) return;
        const Process::ListenerCheck holder =
            Process::CheckListener(QHostAddress(QHostAddress::LocalHost), quint16(BasePort + 3), ID,
                                   BuilderModule::ComponentsFolder);
        if (holder.kind == Process::ListenerKind::ControlProgram) TryToConnect();
    });
}

void ServerClass::LogError(const QString& text, qint64 code, const QString& message, const QString& detail,
                           qint64 spare) {
    Q_UNUSED(spare);
    guarded("VVuzevav.ServerClass.LogError", [&] {
        if (LogsFolder.isEmpty()) return;
        if (!HandleModule::SystemInfoLogged) {
            HandleModule::SystemInfoLogged = true;
            LogError(QStringLiteral("System"), 0, platform::osName(), QString(), 0);
        }
        QString line = QLatin1Char('[') +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                       QLatin1Char(' ') + text;
        if (code > 0) line += QStringLiteral(" #") + QString::number(code);
        line += QStringLiteral("] ") + message + QStringLiteral("\r\n");
        if (!detail.isEmpty()) line += detail + QStringLiteral("\r\n");

        // The Logs folder is never created here: without it nothing is written. It is reached by
        // the rule (the data folder's "Logs" is no link, as the control program requires): run as
        // root, a data folder another account could change must not turn the entry into a write
        // elsewhere.
        QString why;
        const platform::OwnFolder folder = platform::OwnFolder::reach(LogsFolder, why, 0, true);
        if (folder) folder.appendFile(QStringLiteral("Vantorel_Log.txt"), line.toUtf8(), why);
    });
}

void ServerClass::KillProcess(qint64 pid) {
    guarded("VVuzevav.ServerClass.KillProcess", [&] {
        // 0 and negative numbers address process groups, never one process.
        if (pid > 0) platform::terminateProcess(pid);
    });
}

void ServerClass::KillOtherProcesses() {
    guarded("VVuzevav.ServerClass.KillOtherProcesses", [&] {
        if (BuilderModule::ComponentsFolder.isEmpty()) return;
        const QString program = QDir(BuilderModule::ComponentsFolder)
                                    .filePath(QStringLiteral("VControl/Resources/PostgreSQL/conf/taskkill"));
        if (!QFileInfo(program).isFile()) return;
        QProcess kill;
        kill.start(program, {QStringLiteral("/F"), QStringLiteral("/IM"), QStringLiteral("postgres.exe")});
        if (kill.waitForStarted(5000) && !kill.waitForFinished(30000)) kill.kill();
    });
}

bool ServerClass::Active(bool showMessage) {
    return guarded("VVuzevav.ServerClass.Active", [&]() -> bool {
        const QString data = GetDataPath();
        if (!DataModule::Valid(data)) return false;
        const QString database = data + QStringLiteral("/database");
        if (!DataModule::Valid(database)) return false;
        const QString pidFile = database + QStringLiteral("/postmaster.pid");
        if (!DataModule::Valid(pidFile)) return false;

        // Running only when line 1 names a live engine process and line 2 this cluster: a
        // number recycled by another program, or another cluster's engine, is stale.
        if (Process::EngineOfClusterRuns(pidFile, database)) {
            if (showMessage)
                platform::prompt().message(Loc::DatabaseAlreadyRunning(), platform::Icon::Caution);
            return true;
        }
        // Stale: removed only through folders no other account can change (run as root the
        // cluster is the engine's account's, and the control program removes it with its rights).
        platform::RemoveFile(pidFile);
        return false;
    });
}

void ServerClass::LaunchFailed(bool ended, const QString& reason) {
    guarded("VVuzevav.ServerClass.LaunchFailed", [&] {
        QString text;
        if (ended) {
            text = QStringLiteral("VControl ended before it connected to the monitor.");
        } else {
            text = QStringLiteral(
                       "VControl did not connect to the monitor within %1 seconds and was asked to end.")
                       .arg((ConnectorClass::LaunchLimitMs + 999) / 1000);
            KillProcess(VControlPID);
        }
        VControlPID = 0;
        if (Connector) Connector->Close();
        Connector.reset();
        MarkStopped();
        FindFolders(); // the control program may have created the data folder before it gave up
        LogError(text, ended ? EndedBeforeConnecting : NoConnectionInTime, reason);
        platform::prompt().message(reason.isEmpty() ? text : text + QLatin1Char('\n') + reason,
                                   platform::Icon::Stop);
    });
}

void ServerClass::MarkStopped() {
    Status.clear();
    // A restore the stop interrupted is over: a later Stop must not be taken for its cue.
    const bool restoreInterrupted = RestoreInProgress;
    if (restoreInterrupted) {
        RestoreInProgress = false;
        BackupStatus = RestoreInterruptedText();
    }
    RestorePath.clear();
    UserLimit = 0;
    Userlist.clear();
    // A page or dialog waiting for one of its records stops waiting and says why.
    if (auto* panel = PrefPanel()) panel->ServerStopped(ID);
    if (auto* window = MainWindow()) {
        if (restoreInterrupted) window->UpdateBackup();
        window->UpdateUserList();
        window->UpdateStatus();
        window->SetUserCounter(ID, -1);
        window->InvalidateServerList();
    }
}

void ServerClass::Release() {
    if (programWatch_) programWatch_->stop();
    if (Connector) Connector->Close();
    Connector.reset();
    const bool attempting = Reconnector && Reconnector->AttemptPending();
    if (Reconnector) Reconnector->Close();
    Reconnector.reset();
    // A server that is let go is never started by the start-up's attempts.
    StartIfUnreached = false;
    if (attempting) ConnectionAttemptFinished(this);
}

} // namespace VVuzevav
