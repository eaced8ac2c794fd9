#include "vcontrol/ControlProgram.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "platform/Paths.h"
#include "platform/PeerUser.h"
#include "vcontrol/BackupArchive.h"

#include <algorithm>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace VControl {
namespace {

constexpr int kFlushTimeoutMs = 2000;
constexpr qint64 kMaxTimerStepMs = 60 * 60 * 1000; // re-check the clock at least hourly
constexpr int kBusyRetryMs = 30 * 1000;

// A short, printable form of untrusted bytes for the log.
QString printable(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes.left(40));
    for (QChar& c : text)
        if (c.unicode() < 0x20) c = QLatin1Char('?');
    if (bytes.size() > 40) text += QStringLiteral("...");
    return text;
}

} // namespace

ControlProgram::ControlProgram(const ControlConfig& config, QObject* parent)
    : QObject(parent), config_(config),
      database_(DatabaseSettings{config.dataFolder, config.dataFolder + QStringLiteral("/Logs"),
                                 quint16(config.basePort), config.userLimit}),
      prefs_(config.dataFolder),
      serverLog_(config.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kServerLogName)),
      backupLog_(config.dataFolder + QStringLiteral("/Logs/") + QLatin1String(kBackupLogName)) {
    clock_.start();
    repeatTimer_.setSingleShot(true);
    repeatTimer_.setInterval(kRepeatWindowMs);
    connect(&repeatTimer_, &QTimer::timeout, this,
            [this] { guarded("VControl.ControlProgram.RepeatTimer", [&] { flushRepeats(); }); });
    backupTimer_.setSingleShot(true);
    connect(&backupTimer_, &QTimer::timeout, this,
            [this] { guarded("VControl.ControlProgram.BackupTimer", [&] { backupTimerFired(); }); });
    usersTimer_.setInterval(kUserPollMs);
    connect(&usersTimer_, &QTimer::timeout, this,
            [this] { guarded("VControl.ControlProgram.UsersTimer", [&] { refreshUsers(); }); });
    connect(&listener_, &QTcpServer::newConnection, this, [this] {
        guarded("VControl.ControlProgram.NewConnection", [&] {
            while (QTcpSocket* s = listener_.nextPendingConnection())
                adopt(s, false);
        });
    });
    connect(&database_, &Database::ended, this, [this] {
        guarded("VControl.ControlProgram.DatabaseEnded", [&] {
            log(QStringLiteral("The database process ended unexpectedly; the server stops."));
            broadcast(Keyword::Quit_, {});
            finish(5);
        });
    });
}

ControlProgram::~ControlProgram() {
    backupTimer_.stop();
    usersTimer_.stop();
    if (job_) { // its result is no longer wanted
        database_.requestCancel();
        job_->wait();
    }
    for (auto& p : peers_) {
        p->socket->disconnect(this);
        p->socket->deleteLater();
    }
}

void ControlProgram::log(const QString& text) const {
    // A peer can make the same kind of line come for every message it sends or connection it
    // makes: alike lines are written once, then counted. Lines that tell a port or a count differ
    // only in their digits.
    const qsizetype colon = text.indexOf(QLatin1String(": "));
    if (colon <= 0) { // a line of its own kind
        flushRepeats();
        serverLog_.append(text);
        lastLogKey_.clear();
        return;
    }
    const QString shown = text.left(colon);
    QString key = shown;
    key.removeIf([](QChar c) { return c.isDigit(); });
    const qint64 now = clock_.elapsed();
    const auto kind =
        std::find_if(logKinds_.begin(), logKinds_.end(), [&](const LogKind& k) { return k.key == key; });
    if (kind != logKinds_.end() && now - kind->lastAt < kRepeatWindowMs) {
        kind->lastAt = now;
        ++kind->repeats;
        if (!repeatTimer_.isActive()) repeatTimer_.start();
        return;
    }
    flushRepeats();
    serverLog_.append(text);
    lastLogKey_ = key;
    if (kind != logKinds_.end()) logKinds_.erase(kind);
    if (logKinds_.size() >= size_t(kRepeatKinds)) logKinds_.erase(logKinds_.begin());
    logKinds_.push_back({key, shown, now, 0});
}

void ControlProgram::flushRepeats() const {
    repeatTimer_.stop();
    const auto pending =
        std::count_if(logKinds_.begin(), logKinds_.end(), [](const LogKind& k) { return k.repeats > 0; });
    for (LogKind& kind : logKinds_) {
        if (kind.repeats == 0) continue;
        // "like this" only below the line it counts (or below an earlier count of it).
        if (pending == 1 && kind.key == lastLogKey_) {
            serverLog_.append(QStringLiteral("\u2026 (%1 more like this)").arg(kind.repeats));
        } else {
            serverLog_.append(
                QStringLiteral("\u2026 (%1 more like \"%2\")").arg(kind.repeats).arg(kind.shown));
            lastLogKey_.clear();
        }
        kind.repeats = 0;
    }
}

QString ControlProgram::defaultBackupFolder() const {
    return QFileInfo(config_.dataFolder).absolutePath() + QStringLiteral("/Backup");
}

bool ControlProgram::start(QString& error) {
    log(QStringLiteral("Vantorel server %1 starting (process %2), data folder %3")
            .arg(config_.id)
            .arg(QCoreApplication::applicationPid())
            .arg(QDir::toNativeSeparators(config_.dataFolder)));
    if (!database_.prepare(error) || !database_.start(error)) {
        log(QStringLiteral("The database could not be started: ") + error);
        return false;
    }
    log(QStringLiteral("Database started (process %1, engine %2, port %3)")
            .arg(database_.pid())
            .arg(QDir::toNativeSeparators(database_.engineFolder()))
            .arg(config_.basePort));
    settleLeftovers();
    // A backup cut off by an earlier run left its partial file in the default folder.
    if (QString why; !BackupArchive::RemoveLeftovers(defaultBackupFolder(), why)) log(why);
    // A server no monitor can reach again is of no use: without its port the program ends,
    // and the monitor watching the launch sees why.
    if (!listener_.listen(QHostAddress::LocalHost, quint16(config_.listenPort()))) {
        error = QStringLiteral("Cannot listen on port %1: %2")
                    .arg(config_.listenPort())
                    .arg(listener_.errorString());
        log(error);
        database_.stop();
        log(QStringLiteral("Database stopped"));
        flushRepeats();
        return false;
    }
    log(QStringLiteral("Listening on 127.0.0.1 port %1 for monitors").arg(config_.listenPort()));
    refreshUsers();
    usersTimer_.start();

    auto* out = new QTcpSocket(this);
    connect(out, &QTcpSocket::connected, this, [this, out] {
        guarded("VControl.ControlProgram.Connected", [&] {
            // The listener must be the monitor of this user: another user's program there would
            // be told the server's news and could command it.
            const platform::PeerCheck peer = platform::CheckListeningPeer(
                out->peerAddress(), out->peerPort(), out->localAddress(), out->localPort());
            if (!peer.sameUser) {
                log(QStringLiteral("Not connected to the listener on port %1: %2")
                        .arg(config_.monitorPort())
                        .arg(peer.why));
                out->disconnect(this);
                out->abort();
                out->deleteLater();
                return;
            }
            log(QStringLiteral("Connected to the monitor on port %1").arg(config_.monitorPort()));
            adopt(out, true);
        });
    });
    connect(out, &QTcpSocket::errorOccurred, this, [this, out](QAbstractSocket::SocketError) {
        guarded("VControl.ControlProgram.ConnectError", [&] {
            if (out->state() == QAbstractSocket::ConnectedState) return;
            bool adopted = false;
            for (auto& p : peers_)
                adopted = adopted || p->socket == out;
            if (adopted) return; // the peer's own handlers deal with it
            log(QStringLiteral("The monitor on port %1 was not reached: %2")
                    .arg(config_.monitorPort())
                    .arg(out->errorString()));
            out->deleteLater();
        });
    });
    out->connectToHost(QHostAddress::LocalHost, quint16(config_.monitorPort()));
    scheduleBackups();
    return true;
}

void ControlProgram::adopt(QTcpSocket* socket, bool outgoing) {
    if (finishing_) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (!socket->peerAddress().isLoopback()) { // only this machine's monitors
        log(QStringLiteral("Connection from %1 refused").arg(socket->peerAddress().toString()));
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Only programs of the user this program runs as may drive it; nothing a refused peer sent
    // is read.
    if (!outgoing) {
        const platform::PeerCheck peer = platform::CheckPeer(socket->peerAddress(), socket->peerPort(),
                                                             socket->localAddress(), socket->localPort());
        if (!peer.sameUser) {
            log(QStringLiteral("Connection from port %1 refused: %2").arg(socket->peerPort()).arg(peer.why));
            socket->abort();
            socket->deleteLater();
            return;
        }
    }
    const auto live = std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return !p->dropped; });
    if (live >= kMaxConnections) {
        log(QStringLiteral("Connection refused: too many monitors connected"));
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setParent(this);
    auto peer = std::make_unique<Peer>();
    peer->socket = socket;
    peer->outgoing = outgoing;
    Peer* raw = peer.get();
    peers_.push_back(std::move(peer));
    if (!outgoing)
        log(QStringLiteral("Monitor connected: %1 port %2")
                .arg(socket->peerAddress().toString())
                .arg(socket->peerPort()));
    connect(socket, &QTcpSocket::readyRead, this,
            [this, raw] { guarded("VControl.ControlProgram.DataAvailable", [&] { readFrom(raw); }); });
    const quint16 peerPort = socket->peerPort();
    connect(socket, &QTcpSocket::disconnected, this, [this, raw, peerPort] {
        guarded("VControl.ControlProgram.Disconnected",
                [&] { drop(raw, QStringLiteral("Monitor disconnected: port %1").arg(peerPort)); });
    });
    if (!outgoing) {
        raw->deadline = new QTimer(socket);
        raw->deadline->setSingleShot(true);
        connect(raw->deadline, &QTimer::timeout, this, [this, raw] {
            guarded("VControl.ControlProgram.FrameTimeout", [&] {
                const int seconds = (frameTimeoutMs_ + 999) / 1000;
                drop(raw, raw->completedFrame
                              ? QStringLiteral("Connection closed: a message stayed unfinished for %1 s")
                                    .arg(seconds)
                              : QStringLiteral("Connection closed: no message within %1 s of connecting")
                                    .arg(seconds));
            });
        });
        raw->deadline->start(frameTimeoutMs_);
    }
    announce(raw);
    if (socket->bytesAvailable() > 0) readFrom(raw);
}

void ControlProgram::watchFrames(Peer* peer) {
    if (!peer->deadline || peer->closing) return;
    const bool partial = peer->reader.pending() > 0;
    // Until the first message is complete, the time since connecting counts.
    if (partial && !peer->partial && peer->completedFrame)
        peer->deadline->start(frameTimeoutMs_); // a new message begins: it must end in time
    else if (!partial && peer->completedFrame)
        peer->deadline->stop();
    peer->partial = partial;
}

void ControlProgram::drop(Peer* peer, const QString& why) {
    if (peer->dropped) return;
    peer->dropped = true;
    if (peer->deadline) peer->deadline->stop();
    if (!peer->closing && !why.isEmpty()) log(why);
    peer->closing = true;
    QTcpSocket* s = peer->socket;
    s->disconnect(this);
    s->abort();
    // Callers may still hold the peer (a frame loop, a snapshot): free it from the event loop.
    QTimer::singleShot(0, this, [this, peer] {
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            if (it->get() != peer) continue;
            peer->socket->deleteLater();
            peers_.erase(it);
            return;
        }
    });
}

void ControlProgram::readFrom(Peer* peer) {
    if (peer->closing) return;
    if (!peer->reader.append(peer->socket->readAll())) {
        // A peer that never ends its frame: drop it rather than grow without bound.
        peer->closing = true;
        log(QStringLiteral("Connection dropped: a message exceeded the size limit"));
        drop(peer, {});
        return;
    }
    QByteArray frame;
    while (!finishing_ && !peer->closing && peer->reader.next(frame)) {
        // A finished message ends the wait for it; the next one starts its own.
        peer->completedFrame = true;
        peer->partial = false;
        if (frame.isEmpty()) continue;
        const VVuzevav::Message m = VVuzevav::SplitFrame(frame);
        guarded("VControl.ControlProgram.Dispatch", [&] { handle(peer, m.keyword, m.data); });
    }
    watchFrames(peer);
}

void ControlProgram::send(Peer* peer, const QString& keyword, const QByteArray& data) {
    if (!peer || peer->closing) return;
    peer->socket->write(VVuzevav::EncodeFrame(keyword.toLatin1(), data));
    if (peer->socket->bytesToWrite() > kMaxUnsentBytes)
        drop(peer, QStringLiteral("Connection dropped: more than %1 MB of replies stayed unread")
                       .arg(kMaxUnsentBytes / (1024 * 1024)));
}

void ControlProgram::broadcast(const QString& keyword, const QByteArray& data) {
    for (auto& p : peers_)
        send(p.get(), keyword, data);
}

void ControlProgram::announce(Peer* peer) {
    send(peer, QStringLiteral("pid"), QByteArray::number(QCoreApplication::applicationPid()));
    if (database_.isRunning()) {
        send(peer, QStringLiteral("count"), QByteArray::number(config_.userLimit));
        send(peer, QStringLiteral("userlist"), users_.toUtf8());
    }
    const QString last = backupLog_.lastLine();
    if (!last.isEmpty()) send(peer, QStringLiteral("backup.log"), last.toUtf8());
}

void ControlProgram::announceRunning() {
    QString list, error;
    if (!database_.userList(list, error)) list.clear();
    users_ = list;
    broadcast(QStringLiteral("pid"), QByteArray::number(QCoreApplication::applicationPid()));
    broadcast(QStringLiteral("count"), QByteArray::number(config_.userLimit));
    broadcast(QStringLiteral("userlist"), users_.toUtf8());
}

void ControlProgram::refreshUsers() {
    if (finishing_ || !database_.isRunning()) return;
    if (database_.shuttingDown()) {
        // It ends once its sessions have; its end stops the server.
        if (!engineShuttingDown_) {
            engineShuttingDown_ = true;
            log(QStringLiteral("The database is shutting down on a request from outside; the server stops "
                               "when its last connection has ended."));
        }
        database_.letGo();
        return;
    }
    QString list, error;
    QList<qint64> ended;
    const bool read = database_.userList(list, error, &ended);
    for (const qint64 pid : ended)
        log(QStringLiteral("Connection %1 ended: the user limit of %2 is reached")
                .arg(pid)
                .arg(config_.userLimit));
    // Said once when reading starts to fail and once when it works again, not at every poll.
    if (!read) {
        if (!usersUnreadable_) log(QStringLiteral("The connected users could not be read: ") + error);
        usersUnreadable_ = true;
        return;
    }
    if (usersUnreadable_) log(QStringLiteral("The connected users are read again"));
    usersUnreadable_ = false;
    if (list == users_) return;
    users_ = list;
    broadcast(QStringLiteral("userlist"), users_.toUtf8());
}

ControlProgram::Peer* ControlProgram::peerOf(const QTcpSocket* socket) const {
    for (const auto& p : peers_)
        if (p->socket == socket && !p->dropped) return p.get();
    return nullptr;
}

void ControlProgram::handle(Peer* peer, const QByteArray& keywordBytes, const QByteArray& data) {
    const QString keyword = QString::fromUtf8(keywordBytes);
    const QString text = QString::fromUtf8(data);
    if (Keyword::is(keyword, Keyword::Quit_)) {
        quit(peer, text.trimmed().compare(QLatin1String("short"), Qt::CaseInsensitive) == 0);
    } else if (Keyword::is(keyword, Keyword::CreateBackup)) {
        createBackup(text, false);
    } else if (Keyword::is(keyword, Keyword::RestoreBackup)) {
        restore(peer, text);
    } else if (Keyword::is(keyword, Keyword::ReadPref)) {
        readPreference(peer, data);
    } else if (Keyword::is(keyword, Keyword::WritePref)) {
        writePreference(data);
    } else if (Keyword::is(keyword, Keyword::RemoveUser)) {
        QString error;
        if (database_.removeUser(text, error))
            log(QStringLiteral("Connection %1 ended").arg(printable(data)));
        else
            log(QStringLiteral("Remove user ignored: ") + error);
        refreshUsers();
    } else if (Keyword::is(keyword, Keyword::ReIndex)) {
        reindex();
    } else if (Keyword::is(keyword, Keyword::Dump)) {
        exportData();
    } else if (Keyword::is(keyword, Keyword::Load)) {
        importData();
    } else {
        log(QStringLiteral("Unknown command ignored: ") + printable(keywordBytes));
    }
}

void ControlProgram::quit(Peer* peer, bool shortStop) {
    Q_UNUSED(peer); // after a short stop the monitor goes on with a restore over this connection
    log(shortStop ? QStringLiteral("Stop requested (short)") : QStringLiteral("Stop requested"));
    if (job_) {
        // The work is cancelled (the data stays as before it or as after it); the stop follows
        // as soon as it has ended.
        log(QStringLiteral("The stop waits for %1 to be cancelled").arg(jobName_));
        if (pendingStop_ != PendingStop::Full)
            pendingStop_ = shortStop ? PendingStop::Short : PendingStop::Full;
        database_.requestCancel();
        return;
    }
    stopNow(shortStop);
}

void ControlProgram::stopNow(bool shortStop) {
    const bool wasRunning = database_.isRunning();
    usersTimer_.stop();
    database_.stop();
    if (wasRunning) log(QStringLiteral("Database stopped"));
    broadcast(Keyword::Quit_, {});
    if (!shortStop) finish(0);
}

void ControlProgram::shutDown(const QString& why) {
    if (finishing_) return;
    if (!why.isEmpty()) log(why);
    if (job_) {
        pendingStop_ = PendingStop::Full;
        database_.requestCancel();
        return;
    }
    stopNow(false);
}

void ControlProgram::runJob(const QString& what, std::function<void()> work, std::function<void()> done) {
    database_.clearCancel();
    jobName_ = what;
    QThread* thread = QThread::create(std::move(work));
    job_ = thread;
    connect(thread, &QThread::finished, this, [this, thread, done = std::move(done)] {
        guarded("VControl.ControlProgram.WorkDone", [&] {
            thread->deleteLater();
            if (job_ == thread) {
                job_ = nullptr;
                jobName_.clear();
            }
            if (finishing_) return;
            done();
            if (!job_ && pendingStop_ != PendingStop::None) {
                const bool shortStop = pendingStop_ == PendingStop::Short;
                pendingStop_ = PendingStop::None;
                stopNow(shortStop);
            }
        });
    });
    thread->start();
}

bool ControlProgram::refusedWhileBusy(const QString& command) {
    if (!job_) return false;
    log(QStringLiteral("%1 refused: %2 is already running").arg(command, jobName_));
    return true;
}

void ControlProgram::reindex() {
    if (refusedWhileBusy(QStringLiteral("Re-index"))) return;
    log(QStringLiteral("Re-index started"));
    auto result = std::make_shared<std::pair<QStringList, QStringList>>();
    runJob(
        QStringLiteral("a re-index"), [this, result] { database_.reindex(result->first, result->second); },
        [this, result] {
            for (const QString& f : result->second)
                log(QStringLiteral("Re-index failed: ") + f);
            log(QStringLiteral("Re-index finished: %1 of %2 databases")
                    .arg(result->first.size())
                    .arg(result->first.size() + result->second.size()));
        });
}

void ControlProgram::exportData() {
    if (refusedWhileBusy(QStringLiteral("Export"))) return;
    log(QStringLiteral("Export started"));
    auto result = std::make_shared<std::pair<bool, QString>>();
    runJob(
        QStringLiteral("an export"), [this, result] { result->first = database_.dump(result->second); },
        [this, result] {
            if (result->first)
                log(QStringLiteral("Database exported to ") + QDir::toNativeSeparators(database_.dumpPath()));
            else
                log(QStringLiteral("Export failed: ") + result->second);
        });
}

void ControlProgram::importData() {
    if (refusedWhileBusy(QStringLiteral("Import"))) return;
    log(QStringLiteral("Import started"));
    auto result = std::make_shared<std::pair<bool, QString>>();
    runJob(
        QStringLiteral("an import"), [this, result] { result->first = database_.load(result->second); },
        [this, result] {
            if (result->first)
                log(QStringLiteral("Database imported from ") +
                    QDir::toNativeSeparators(database_.dumpPath()));
            else
                log(QStringLiteral("Import failed, ") + result->second);
            refreshUsers();
        });
}

void ControlProgram::settleLeftovers() {
    for (const QString& note : database_.takeNotes())
        log(note);
}

void ControlProgram::finish(int exitCode) {
    if (finishing_) return;
    finishing_ = true;
    backupTimer_.stop();
    usersTimer_.stop();
    listener_.close();
    // Closing a socket can report its disconnection at once, which drops its peer: work on a
    // snapshot.
    QList<QPointer<QTcpSocket>> sockets;
    for (auto& p : peers_) {
        p->closing = true;
        sockets.append(p->socket);
    }
    for (const QPointer<QTcpSocket>& s : sockets) {
        if (!s) continue;
        s->flush();
        if (s && s->bytesToWrite() > 0) s->waitForBytesWritten(kFlushTimeoutMs);
        if (s) s->disconnectFromHost();
    }
    log(QStringLiteral("Vantorel server %1 ends").arg(config_.id));
    flushRepeats();
    emit finished(exitCode);
}

void ControlProgram::createBackup(const QString& requestedFolder, bool scheduled) {
    const BackupSettings settings =
        BackupSettings::fromRecord(QString::fromUtf8(prefs_.read(QStringLiteral("%backup"))));
    const bool configured = requestedFolder.isEmpty();
    const QString folder = !configured                  ? requestedFolder
                           : !settings.target.isEmpty() ? settings.target
                                                        : defaultBackupFolder();
    auto fail = [this](const QString& why) {
        const QString line = backupLog_.append(QStringLiteral("Backup failed: ") + why);
        log(QStringLiteral("Backup failed: ") + why);
        broadcast(QStringLiteral("backup.log"), line.toUtf8());
    };
    // The backup line is the answer to a backup request: a refusal is told there.
    if (job_) return fail(QStringLiteral("%1 is already running").arg(jobName_));
    if (!platform::IsFileSystemPath(folder))
        return fail(QStringLiteral("the backup folder \"%1\" is not an absolute path")
                        .arg(printable(folder.toUtf8())));
    if (QString why; !BackupArchive::MakePrivateFolder(folder, why)) return fail(why);
    // The default folder is ours: private, even when an earlier version made it readable.
    if (QFileInfo(folder).absoluteFilePath() == QFileInfo(defaultBackupFolder()).absoluteFilePath())
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path =
        folder + QLatin1Char('/') + BackupFileName(config_.id, QDateTime::currentDateTime(), folder);
    auto result = std::make_shared<std::pair<bool, QString>>();
    runJob(
        QStringLiteral("a backup"),
        [this, path, result] { result->first = database_.backupTo(path, result->second); },
        [this, path, result, fail, configured, folder, settings, scheduled] {
            if (!result->first) return fail(result->second);
            // Old copies go only where the schedule keeps its backups; a folder the user picked
            // for one backup is left alone. Their lines come first, so the newest line names the
            // backup.
            if (configured) {
                for (const QString& name : BackupsToRemove(ListBackups(folder, config_.id), config_.id,
                                                           settings.maxCopies, settings.keepFirstOfMonth)) {
                    const QString old = folder + QLatin1Char('/') + name;
                    if (QFile::remove(old))
                        backupLog_.append(QStringLiteral("Old backup removed: ") +
                                          QDir::toNativeSeparators(old));
                }
            }
            const QString line = backupLog_.append((scheduled ? QStringLiteral("Scheduled backup created: ")
                                                              : QStringLiteral("Backup created: ")) +
                                                   QDir::toNativeSeparators(path));
            log(QStringLiteral("Backup created: ") + QDir::toNativeSeparators(path));
            broadcast(QStringLiteral("backup.log"), line.toUtf8());
        });
}

void ControlProgram::restore(Peer* peer, const QString& path) {
    const QPointer<QTcpSocket> requester = peer ? peer->socket : nullptr;
    if (job_) {
        // One long piece of work at a time: the running one decides what the data becomes.
        log(QStringLiteral("Restore of \"%1\" refused: %2 is already running")
                .arg(QDir::toNativeSeparators(path), jobName_));
        send(peer, Keyword::BackupFailed, {});
        return;
    }
    if (!platform::IsFileSystemPath(path) || !QFileInfo(path).isFile())
        return restoreFailed(requester, path, QStringLiteral("the backup file does not exist"), true);
    QString error;
    const QString staging = database_.makeStagingFolder(error);
    if (staging.isEmpty()) return restoreFailed(requester, path, error, true);
    log(QStringLiteral("Restore of \"%1\" started").arg(QDir::toNativeSeparators(path)));
    // Checking, extracting and trying the copy take long: they run on a worker thread while the
    // monitors go on being served, and the running database is not touched until the copy has
    // started and answered on its own.
    auto result = std::make_shared<std::pair<bool, QString>>(false, QString());
    runJob(
        QStringLiteral("a restore"),
        [this, path, staging, result] {
            QString why;
            const bool ok = Database::hasRoomFor(staging, QFileInfo(path).size(), why) &&
                            BackupArchive::extract(path, staging, why) &&
                            Database::looksLikeCluster(staging, why) && database_.tryCluster(staging, why);
            if (!ok) Database::removeDiscarded(staging);
            *result = {ok, why};
        },
        [this, requester, path, staging, result] {
            finishRestore(requester, path, staging, result->first, result->second);
        });
}

void ControlProgram::restoreFailed(const QPointer<QTcpSocket>& requester, const QString& path,
                                   const QString& error, bool restart) {
    const QString text =
        QStringLiteral("Restore of \"%1\" failed: %2").arg(QDir::toNativeSeparators(path), error);
    backupLog_.append(text);
    log(text);
    send(peerOf(requester.data()), Keyword::BackupFailed, {});
    // A failed restore leaves the data as it was and the server running again.
    if (restart) restartAfterRestore();
}

void ControlProgram::finishRestore(const QPointer<QTcpSocket>& requester, const QString& path,
                                   const QString& staging, bool tried, const QString& tryError) {
    auto removeLater = [this](const QString& folder) {
        if (!folder.isEmpty() && QFileInfo::exists(folder))
            runJob(
                QStringLiteral("a restore"), [folder] { Database::removeDiscarded(folder); }, [] {});
    };
    if (pendingStop_ != PendingStop::None) {
        removeLater(staging);
        return restoreFailed(requester, path, QStringLiteral("cancelled as the server stops"), false);
    }
    if (!tried) return restoreFailed(requester, path, tryError, true);

    const bool wasRunning = database_.isRunning();
    usersTimer_.stop();
    database_.stop();
    QString error;
    const QString aside = database_.swapIn(staging, error);
    if (aside.isEmpty()) {
        removeLater(staging);
        return restoreFailed(requester, path, error, true);
    }
    // The old cluster stays set aside until the engine has started on the new one and answered.
    if (!database_.start(error) || !database_.answers(error)) {
        database_.stop();
        QString discard, why;
        if (!database_.putBack(aside, discard, why)) {
            restoreFailed(requester, path,
                          QStringLiteral("the restored database does not start (%1), and %2").arg(error, why),
                          false);
            log(QStringLiteral("The database could not be restarted; the server stops."));
            broadcast(Keyword::Quit_, {});
            finish(5); // the next start puts the set-aside database back
            return;
        }
        removeLater(discard);
        return restoreFailed(
            requester, path,
            QStringLiteral("the restored database does not start (%1); the database is as it was").arg(error),
            true);
    }
    removeLater(database_.discardAside(aside));
    const QString text = QStringLiteral("Backup restored: ") + QDir::toNativeSeparators(path);
    backupLog_.append(text);
    log(text);
    send(peerOf(requester.data()), Keyword::BackupCompleted, {});
    if (wasRunning) {
        log(QStringLiteral("Database started (process %1)").arg(database_.pid()));
        settleLeftovers();
        announceRunning();
        usersTimer_.start();
    } else {
        // After a short stop the database stays stopped: the monitor stops us next.
        database_.stop();
    }
}

void ControlProgram::restartAfterRestore() {
    if (database_.isRunning()) return;
    QString error;
    if (!database_.start(error)) {
        log(QStringLiteral("The database could not be restarted; the server stops: ") + error);
        broadcast(Keyword::Quit_, {});
        finish(5);
        return;
    }
    log(QStringLiteral("Database started (process %1)").arg(database_.pid()));
    settleLeftovers();
    announceRunning();
    usersTimer_.start();
}

void ControlProgram::readPreference(Peer* peer, const QByteArray& data) {
    const QString key = PreferenceStore::canonicalKey(QString::fromUtf8(data));
    if (key.isEmpty()) {
        log(QStringLiteral("Request for an unknown preference ignored: ") + printable(data));
        return;
    }
    send(peer, Keyword::ReadPref, key.toUtf8() + '\x02' + prefs_.read(key));
}

void ControlProgram::writePreference(const QByteArray& data) {
    const QList<QByteArray> parts = data.split('\x02');
    if (parts.size() < 2) {
        log(QStringLiteral("Malformed preference ignored: ") + printable(data));
        return;
    }
    const QString key = PreferenceStore::canonicalKey(QString::fromUtf8(parts.at(0)));
    if (key.isEmpty()) {
        log(QStringLiteral("Unknown preference ignored: ") + printable(parts.at(0)));
        return;
    }
    QString error;
    if (!prefs_.write(key, parts.at(1), error)) {
        log(QStringLiteral("Preference %1 could not be stored: %2").arg(key, error));
        return;
    }
    log(QStringLiteral("Preference %1 stored").arg(key));
    if (key == QLatin1String("%backup")) scheduleBackups();
}

void ControlProgram::scheduleBackups() {
    const BackupSettings settings =
        BackupSettings::fromRecord(QString::fromUtf8(prefs_.read(QStringLiteral("%backup"))));
    const QDateTime now = QDateTime::currentDateTime();
    nextBackup_ = NextBackupTime(settings, now);
    if (!nextBackup_.isValid()) {
        backupTimer_.stop();
        return;
    }
    backupTimer_.start(int(qBound<qint64>(1000, now.msecsTo(nextBackup_), kMaxTimerStepMs)));
}

void ControlProgram::backupTimerFired() {
    if (nextBackup_.isValid() && QDateTime::currentDateTime() >= nextBackup_) {
        if (job_) { // the backup is made once that work has ended
            log(QStringLiteral("Scheduled backup waits: %1 is running").arg(jobName_));
            backupTimer_.start(kBusyRetryMs);
            return;
        }
        createBackup({}, true);
    }
    scheduleBackups();
}

} // namespace VControl
