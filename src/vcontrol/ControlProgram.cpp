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
    if (restoreThread_) restoreThread_->wait(); // its result is no longer wanted
    for (auto& p : peers_) {
        p->socket->disconnect(this);
        p->socket->deleteLater();
    }
}

void ControlProgram::log(const QString& text) const {
    // A peer can make the same kind of line come for every message it sends: a run of alike
    // lines is written once, then counted.
    const qsizetype colon = text.indexOf(QLatin1String(": "));
    const QString key = colon > 0 ? text.left(colon) : QString();
    const qint64 now = clock_.elapsed();
    if (!key.isEmpty() && key == lastLogKey_ && now - lastLogAt_ < kRepeatWindowMs) {
        lastLogAt_ = now;
        if (logRepeats_++ == 0) repeatTimer_.start();
        return;
    }
    flushRepeats();
    serverLog_.append(text);
    lastLogKey_ = key;
    lastLogAt_ = now;
}

void ControlProgram::flushRepeats() const {
    repeatTimer_.stop();
    if (logRepeats_ == 0) return;
    serverLog_.append(QStringLiteral("\u2026 (%1 more like this)").arg(logRepeats_));
    logRepeats_ = 0;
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
            if (!platform::PeerIsSameUser(out->peerAddress(), out->peerPort(), out->localAddress(),
                                          out->localPort())) {
                log(QStringLiteral("The listener on port %1 does not belong to this user; not connected")
                        .arg(config_.monitorPort()));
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
    // Only programs of the user this program runs as may drive it.
    if (!outgoing && !platform::PeerIsSameUser(socket->peerAddress(), socket->peerPort(),
                                               socket->localAddress(), socket->localPort())) {
        log(QStringLiteral("Connection from port %1 refused: it does not belong to this user")
                .arg(socket->peerPort()));
        socket->abort();
        socket->deleteLater();
        return;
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
        log(QStringLiteral("Monitor connected from %1 port %2")
                .arg(socket->peerAddress().toString())
                .arg(socket->peerPort()));
    connect(socket, &QTcpSocket::readyRead, this,
            [this, raw] { guarded("VControl.ControlProgram.DataAvailable", [&] { readFrom(raw); }); });
    connect(socket, &QTcpSocket::disconnected, this, [this, raw] {
        guarded("VControl.ControlProgram.Disconnected",
                [&] { drop(raw, QStringLiteral("Monitor disconnected")); });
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
        log(QStringLiteral("Re-index started"));
        QStringList done, failures;
        database_.reindex(done, failures);
        for (const QString& f : failures)
            log(QStringLiteral("Re-index failed: ") + f);
        log(QStringLiteral("Re-index finished: %1 of %2 databases")
                .arg(done.size())
                .arg(done.size() + failures.size()));
    } else if (Keyword::is(keyword, Keyword::Dump)) {
        QString error;
        log(QStringLiteral("Export started"));
        if (database_.dump(error))
            log(QStringLiteral("Database exported to ") + QDir::toNativeSeparators(database_.dumpPath()));
        else
            log(QStringLiteral("Export failed: ") + error);
    } else if (Keyword::is(keyword, Keyword::Load)) {
        QString error;
        log(QStringLiteral("Import started"));
        if (database_.load(error))
            log(QStringLiteral("Database imported from ") + QDir::toNativeSeparators(database_.dumpPath()));
        else
            log(QStringLiteral("Import failed, the data is as it was: ") + error);
        refreshUsers();
    } else {
        log(QStringLiteral("Unknown command ignored: ") + printable(keywordBytes));
    }
}

void ControlProgram::quit(Peer* peer, bool shortStop) {
    log(shortStop ? QStringLiteral("Stop requested (short)") : QStringLiteral("Stop requested"));
    const bool wasRunning = database_.isRunning();
    usersTimer_.stop();
    database_.stop();
    if (wasRunning) log(QStringLiteral("Database stopped"));
    if (shortStop) {
        // The monitor goes on with a restore over this connection.
        broadcast(Keyword::Quit_, {});
        Q_UNUSED(peer);
        return;
    }
    shutDown({});
}

void ControlProgram::shutDown(const QString& why) {
    if (finishing_) return;
    if (!why.isEmpty()) log(why);
    database_.stop();
    broadcast(Keyword::Quit_, {});
    finish(0);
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
    auto fail = [&](const QString& why) {
        const QString line = backupLog_.append(QStringLiteral("Backup failed: ") + why);
        log(QStringLiteral("Backup failed: ") + why);
        broadcast(QStringLiteral("backup.log"), line.toUtf8());
    };
    if (!platform::IsFileSystemPath(folder))
        return fail(QStringLiteral("the backup folder \"%1\" is not an absolute path")
                        .arg(printable(folder.toUtf8())));
    if (QString why; !BackupArchive::MakePrivateFolder(folder, why)) return fail(why);
    const QString path =
        folder + QLatin1Char('/') + BackupFileName(config_.id, QDateTime::currentDateTime(), folder);
    QString error;
    if (!database_.backupTo(path, error)) return fail(error);
    // Old copies go only where the schedule keeps its backups; a folder the user picked for
    // one backup is left alone. Their lines come first, so the newest line names the backup.
    if (configured) {
        for (const QString& name : BackupsToRemove(ListBackups(folder, config_.id), config_.id,
                                                   settings.maxCopies, settings.keepFirstOfMonth)) {
            const QString old = folder + QLatin1Char('/') + name;
            if (QFile::remove(old))
                backupLog_.append(QStringLiteral("Old backup removed: ") + QDir::toNativeSeparators(old));
        }
    }
    const QString line = backupLog_.append(
        (scheduled ? QStringLiteral("Scheduled backup created: ") : QStringLiteral("Backup created: ")) +
        QDir::toNativeSeparators(path));
    log(QStringLiteral("Backup created: ") + QDir::toNativeSeparators(path));
    broadcast(QStringLiteral("backup.log"), line.toUtf8());
}

void ControlProgram::restore(Peer* peer, const QString& path) {
    if (restoreThread_) {
        // One restore at a time: the running one decides what the data becomes.
        log(QStringLiteral("Restore of \"%1\" refused: a restore is already running")
                .arg(QDir::toNativeSeparators(path)));
        send(peer, Keyword::BackupFailed, {});
        return;
    }
    const QPointer<QTcpSocket> requester = peer ? peer->socket : nullptr;
    QString error;
    if (!platform::IsFileSystemPath(path) || !QFileInfo(path).isFile()) {
        return finishRestore(requester, path, {}, false, QStringLiteral("the backup file does not exist"));
    }
    const QString staging = database_.makeStagingFolder(error);
    if (staging.isEmpty()) return finishRestore(requester, path, {}, false, error);
    log(QStringLiteral("Restore of \"%1\" started").arg(QDir::toNativeSeparators(path)));
    // Checking and extracting a large file takes long: it runs on a worker thread while the
    // monitors go on being served. The database is touched only once the copy is complete.
    auto result = std::make_shared<std::pair<bool, QString>>(false, QString());
    restoreThread_ = QThread::create([path, staging, result] {
        QString why;
        result->first = BackupArchive::extract(path, staging, why);
        result->second = why;
    });
    connect(restoreThread_, &QThread::finished, this, [this, requester, path, staging, result] {
        guarded("VControl.ControlProgram.RestoreExtracted", [&] {
            restoreThread_->deleteLater();
            restoreThread_ = nullptr;
            finishRestore(requester, path, staging, result->first, result->second);
        });
    });
    restoreThread_->start();
}

void ControlProgram::finishRestore(const QPointer<QTcpSocket>& requester, const QString& path,
                                   const QString& staging, bool extracted, const QString& extractError) {
    QString error = extractError;
    bool ok = extracted && !finishing_;
    const bool wasRunning = database_.isRunning();
    if (ok) {
        usersTimer_.stop();
        database_.stop();
        ok = database_.swapIn(staging, error);
    }
    if (!staging.isEmpty() && QFileInfo::exists(staging)) QDir(staging).removeRecursively();
    if (finishing_) return;
    const QString text =
        ok ? QStringLiteral("Backup restored: ") + QDir::toNativeSeparators(path)
           : QStringLiteral("Restore of \"%1\" failed: %2").arg(QDir::toNativeSeparators(path), error);
    backupLog_.append(text);
    log(text);
    send(peerOf(requester.data()), ok ? Keyword::BackupCompleted : Keyword::BackupFailed, {});
    // A failed restore leaves the data as it was and the server running again; a successful one
    // restarts the database when it ran before (after a short stop the monitor stops us next).
    if (!ok || wasRunning) restartAfterRestore();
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
    if (nextBackup_.isValid() && QDateTime::currentDateTime() >= nextBackup_) createBackup({}, true);
    scheduleBackups();
}

} // namespace VControl
