#include "vcontrol/ControlProgram.h"

#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "platform/OwnFolder.h"
#include "platform/Paths.h"
#include "platform/PeerUser.h"
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/ImportLeftovers.h"
#include "vcontrol/Leftovers.h"
#include "vcontrol/Restore.h"

#include <algorithm>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include <memory>
#include <thread>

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
      engine_(DatabaseSettings{config.dataFolder, config.dataFolder + QStringLiteral("/Logs"),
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
    connect(&engine_, &Engine::ended, this, [this] {
        guarded("VControl.ControlProgram.DatabaseEnded", [&] {
            engineStopping();
            // An engine asked from outside to shut down ends as soon as no session holds it: when
            // the program held none at the moment (none opened yet, or one just lost), it ends
            // before any reading of the users could see it shutting down. Its end tells.
            if (!engineShuttingDown_ && engine_.endedOnRequest())
                log(QStringLiteral("The database was shut down on a request from outside."));
            log(QStringLiteral("The database process ended unexpectedly; the server stops."));
            broadcast(Keyword::Quit_, {});
            finish(5);
        });
    });
    connect(&session_, &ControlSession::usersRead, this,
            [this](quint64 generation, bool ok, const QString& list, const QList<qint64>& ended,
                   const QString& error) {
                guarded("VControl.ControlProgram.UsersRead",
                        [&] { usersRead(generation, ok, list, ended, error); });
            });
    connect(&session_, &ControlSession::userRemoved, this,
            [this](quint64 generation, qint64 pid, bool ok, const QString& error) {
                guarded("VControl.ControlProgram.UserRemoved",
                        [&] { userRemoved(generation, pid, ok, error); });
            });
}

ControlProgram::~ControlProgram() {
    backupTimer_.stop();
    usersTimer_.stop();
    if (job_) { // its result is no longer wanted
        if (cancel_) cancel_->request();
        if (job_->wait(kJobEndTimeoutMs))
            delete job_;
        else
            job_->setParent(nullptr); // it ends with the process
        job_ = nullptr;
    }
    engineStopping();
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
    if (colon <= 0) return logResult(text); // a line of its own kind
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

void ControlProgram::logResult(const QString& text) const {
    flushRepeats();
    serverLog_.append(text);
    lastLogKey_.clear();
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
    // The folder the monitor's Backup page names, so that the folder a user is shown holds the
    // backups: "Backup" in the data folder while no schedule is stored, else "Backup" in the
    // server's folder of the monitor's base folder, wherever the data folder is.
    const QString inData = config_.dataFolder + QStringLiteral("/Backup");
    if (prefs_.read(QStringLiteral("%backup")).isEmpty()) return inData;
    const QString base = BaseFolder();
    return base.isEmpty() ? inData : base + QLatin1Char('/') + config_.id + QStringLiteral("/Backup");
}

bool ControlProgram::start(QString& error) {
    log(QStringLiteral("Vantorel server %1 starting (process %2), data folder %3")
            .arg(config_.id)
            .arg(QCoreApplication::applicationPid())
            .arg(QDir::toNativeSeparators(config_.dataFolder)));
    if (!engine_.prepare(error) || !engine_.start(error)) {
        settleLeftovers();
        log(QStringLiteral("The database could not be started: ") + error);
        return false;
    }
    log(QStringLiteral("Database started (process %1, engine %2, port %3)")
            .arg(engine_.pid())
            .arg(QDir::toNativeSeparators(engine_.info().engineFolder))
            .arg(config_.basePort));
    settleLeftovers();
    // A backup cut off by an earlier run left its partial file in the default folder.
    if (QString why; !BackupArchive::RemoveLeftovers(defaultBackupFolder(), why)) log(why);
    engineStarted();
    // A server no monitor can reach again is of no use: without its port the program ends,
    // and the monitor watching the launch sees why.
    if (!listener_.listen(QHostAddress::LocalHost, quint16(config_.listenPort()))) {
        error = QStringLiteral("Cannot listen on port %1: %2")
                    .arg(config_.listenPort())
                    .arg(listener_.errorString());
        log(error);
        engineStopping();
        engine_.stop();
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
    // The monitor is called first: it gives a started server 30 s to do so.
    settleDatabaseLeftovers();
    scheduleBackups();
    return true;
}

void ControlProgram::adopt(QTcpSocket* socket, bool outgoing) {
    if (finishing_) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (socket->peerAddress().isNull()) {
        // Its peer reset it before it was taken (the system no longer knows the peer's address):
        // there is no one left to check or to refuse.
        log(QStringLiteral("Connection gone before it was checked: its peer closed it"));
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
            // The reason before ": ", where alike lines are told apart: refusals for different
            // reasons are counted apart.
            log(QStringLiteral("Connection refused (%1): from port %2")
                    .arg(peer.why)
                    .arg(socket->peerPort()));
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
    // The monitor that holds the database stopped for its restore is gone: nobody else restarts
    // it. Settled from the event loop, outside whatever loop over the peers dropped this one.
    if (restoreHolder_ && restoreHolder_.data() == s) {
        restoreHolder_.clear();
        QTimer::singleShot(0, this, [this] {
            guarded("VControl.ControlProgram.RestoreHolderGone", [&] { restoreHolderGone(); });
        });
    }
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
    if (engine_.isRunning()) {
        send(peer, QStringLiteral("count"), QByteArray::number(config_.userLimit));
        send(peer, QStringLiteral("userlist"), users_.toUtf8());
    }
    const QString last = backupLog_.lastLine();
    if (!last.isEmpty()) send(peer, QStringLiteral("backup.log"), last.toUtf8());
}

void ControlProgram::announceRunning() {
    broadcast(QStringLiteral("pid"), QByteArray::number(QCoreApplication::applicationPid()));
    broadcast(QStringLiteral("count"), QByteArray::number(config_.userLimit));
    broadcast(QStringLiteral("userlist"), users_.toUtf8());
    // The users of the engine now running follow as soon as they are read.
    usersForced_ = true;
    refreshUsers();
}

void ControlProgram::engineStarted() {
    engineShuttingDown_ = false;
    users_.clear();
    usersPending_ = false;
    session_.useEngine(engine_.info(), config_.userLimit);
}

void ControlProgram::engineStopping() {
    // Answers about the engine that stops are stale from now on.
    session_.forgetEngine();
    usersPending_ = false;
}

void ControlProgram::refreshUsers() {
    if (finishing_ || !engine_.isRunning()) return;
    if (engine_.shuttingDown()) {
        // It ends once its sessions have; its end stops the server.
        if (!engineShuttingDown_) {
            engineShuttingDown_ = true;
            log(QStringLiteral("The database is shutting down on a request from outside; the server stops "
                               "when its last connection has ended."));
        }
        engineStopping(); // the program's own session must not hold it up
        return;
    }
    // One reading at a time: an engine that does not answer does not pile up requests.
    if (usersPending_) return;
    usersPending_ = true;
    session_.readUsers();
}

void ControlProgram::usersRead(quint64 generation, bool ok, const QString& list, const QList<qint64>& ended,
                               const QString& error) {
    if (generation != session_.generation()) return; // about an engine that has stopped
    usersPending_ = false;
    if (finishing_ || !engine_.isRunning()) return;
    for (const qint64 pid : ended)
        log(QStringLiteral("Connection %1 ended: the user limit of %2 is reached")
                .arg(pid)
                .arg(config_.userLimit));
    // Said once when reading starts to fail and once when it works again, not at every poll.
    if (!ok) {
        if (!usersUnreadable_) log(QStringLiteral("The connected users could not be read: ") + error);
        usersUnreadable_ = true;
        return;
    }
    if (usersUnreadable_) log(QStringLiteral("The connected users are read again"));
    usersUnreadable_ = false;
    if (list == users_ && !usersForced_) return;
    usersForced_ = false;
    users_ = list;
    broadcast(QStringLiteral("userlist"), users_.toUtf8());
}

void ControlProgram::userRemoved(quint64 generation, qint64 pid, bool ok, const QString& error) {
    removalsPending_ = std::max(0, removalsPending_ - 1);
    if (ok)
        log(QStringLiteral("Connection %1 ended").arg(pid));
    else
        log(QStringLiteral("Remove user ignored: ") + error);
    if (generation == session_.generation()) refreshUsers();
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
        // Ending a connection can take the engine seconds: the session's thread does it.
        qint64 pid = 0;
        QString why;
        if (!ParseConnectionNumber(text, pid, why)) {
            log(QStringLiteral("Remove user ignored: ") + why);
        } else if (!engine_.isRunning()) {
            log(QStringLiteral("Remove user ignored: the database is not running"));
        } else if (removalsPending_ >= kMaxPendingRemovals) {
            log(QStringLiteral("Remove user ignored: %1 removals are still waiting").arg(removalsPending_));
        } else {
            ++removalsPending_;
            session_.removeUser(pid);
        }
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
    log(shortStop ? QStringLiteral("Stop requested (short)") : QStringLiteral("Stop requested"));
    // After a short stop the monitor goes on with a restore over this connection; the database
    // stays stopped only while that monitor is there.
    if (shortStop) restoreHolder_ = peer ? peer->socket : nullptr;
    if (job_) {
        // The work is cancelled (the data stays as before it or as after it); the stop follows
        // as soon as it has ended.
        log(QStringLiteral("The stop waits for %1 to be cancelled").arg(jobName_));
        if (pendingStop_ != PendingStop::Full)
            pendingStop_ = shortStop ? PendingStop::Short : PendingStop::Full;
        if (cancel_) cancel_->request();
        return;
    }
    stopNow(shortStop);
}

void ControlProgram::stopNow(bool shortStop) {
    const bool wasRunning = engine_.isRunning();
    usersTimer_.stop();
    engineStopping();
    engine_.stop();
    if (wasRunning) log(QStringLiteral("Database stopped"));
    shortStopped_ = shortStop;
    restoredWaiting_ = false;
    broadcast(Keyword::Quit_, {});
    if (!shortStop) return finish(0);
    // The monitor that asked may have gone while the stop waited for work to end.
    if (!restoreHolder_ || !peerOf(restoreHolder_.data())) {
        restoreHolder_.clear();
        restoreHolderGone();
    }
}

void ControlProgram::restoreHolderGone() {
    if (finishing_ || restoreHolder_) return; // ending anyway, or held again by a later request
    if (pendingStop_ == PendingStop::Short) {
        // The work was cancelled for the stop; the database it ran on goes on running.
        pendingStop_ = PendingStop::None;
        log(QStringLiteral("The monitor that asked for a short stop has gone before the database stopped; "
                           "the database keeps running."));
        return;
    }
    if (job_) {
        // The restore decides which database runs: the restored one when it succeeds, else the one
        // there was. Either starts once it has ended (finishRestore, restoreFailed).
        if (shortStopped_)
            log(QStringLiteral("The monitor that asked for the restore has gone; the database starts again "
                               "once the restore has ended."));
        return;
    }
    if (!shortStopped_ || engine_.isRunning()) return;
    log(restoredWaiting_
            ? QStringLiteral(
                  "The monitor that asked for the restore has gone before it restarted the server; "
                  "the restored database starts again.")
            : QStringLiteral(
                  "The monitor that asked for a short stop has gone before it asked for a restore; "
                  "the database starts again."));
    restartAfterRestore();
}

void ControlProgram::shutDown(const QString& why) {
    if (finishing_) return;
    if (!why.isEmpty()) log(why);
    if (job_) {
        pendingStop_ = PendingStop::Full;
        if (cancel_) cancel_->request();
        return;
    }
    stopNow(false);
}

void ControlProgram::runJob(const QString& what, std::function<void(Work&)> work,
                            std::function<void()> done) {
    cancel_ = std::make_shared<CancelToken>();
    auto w = std::make_shared<Work>(engine_.info(), cancel_);
    jobName_ = what;
    jobDone_ = std::move(done);
    QThread* thread = QThread::create([w, work = std::move(work)] { work(*w); });
    job_ = thread;
    connect(thread, &QThread::finished, this,
            [this, thread] { guarded("VControl.ControlProgram.WorkDone", [&] { completeJob(thread); }); });
    thread->start();
}

void ControlProgram::completeJob(QThread* thread) {
    thread->deleteLater();
    if (job_ != thread) return; // settled already
    job_ = nullptr;
    jobName_.clear();
    const std::function<void()> done = std::move(jobDone_);
    jobDone_ = nullptr;
    if (done) done();
    if (finishing_) return;
    if (!job_ && pendingStop_ != PendingStop::None) {
        const bool shortStop = pendingStop_ == PendingStop::Short;
        pendingStop_ = PendingStop::None;
        stopNow(shortStop);
    }
}

void ControlProgram::settleJob() {
    if (!job_) return;
    if (cancel_) cancel_->request();
    QThread* thread = job_;
    if (!thread->wait(kJobEndTimeoutMs)) {
        log(QStringLiteral("%1 did not end in time after it was cancelled").arg(jobName_));
        return;
    }
    completeJob(thread);
}

void ControlProgram::removeInBackground(const QString& folder) {
    if (folder.isEmpty()) return;
    // The program's end does not wait for it: what is left is removed at the next start.
    std::thread([info = engine_.info(), folder] { RemoveDiscarded(info, folder); }).detach();
}

bool ControlProgram::refusedWhileBusy(const QString& command) {
    if (!job_) return false;
    log(QStringLiteral("%1 refused: %2 is already running").arg(command, jobName_));
    return true;
}

void ControlProgram::reindex() {
    if (refusedWhileBusy(QStringLiteral("Re-index"))) return;
    if (!engine_.isRunning()) return log(QStringLiteral("Re-index refused: the database is not running"));
    log(QStringLiteral("Re-index started"));
    auto result = std::make_shared<ReindexResult>();
    runJob(
        QStringLiteral("a re-index"), [result](Work& w) { Reindex(w, *result); },
        [this, result] {
            for (const QString& f : result->failures)
                logResult(QStringLiteral("Re-index failed: ") + f);
            for (const QString& f : result->skipped)
                logResult(QStringLiteral("Re-index left out ") + f);
            // A stop leaves the databases not yet done as they were: that is no failure of theirs.
            if (result->cancelled) {
                if (!result->listed)
                    logResult(QStringLiteral(
                        "Re-index cancelled as the server stops, before any database was done"));
                else
                    logResult(
                        QStringLiteral("Re-index cancelled as the server stops: %1 of %2 databases done")
                            .arg(result->done.size())
                            .arg(result->listSize));
                return;
            }
            // The databases could not be listed: there is no count to give.
            if (!result->listed) return;
            logResult(QStringLiteral("Re-index finished: %1 of %2 databases")
                          .arg(result->done.size())
                          .arg(result->listSize));
        });
}

void ControlProgram::exportData() {
    if (refusedWhileBusy(QStringLiteral("Export"))) return;
    if (!engine_.isRunning()) return log(QStringLiteral("Export refused: the database is not running"));
    log(QStringLiteral("Export started"));
    struct Exported {
        bool ok = false;
        QString error;
        QStringList leftOut;
    };
    auto result = std::make_shared<Exported>();
    const QString dump = engine_.info().dumpPath();
    runJob(
        QStringLiteral("an export"),
        [result](Work& w) { result->ok = Export(w, result->error, result->leftOut); },
        [this, result, dump] {
            if (!result->ok)
                logResult(QStringLiteral("Export failed: ") + result->error);
            else if (result->leftOut.isEmpty())
                logResult(QStringLiteral("Database exported to ") + QDir::toNativeSeparators(dump));
            else
                logResult(
                    QStringLiteral("Database exported to %1, leaving out %2")
                        .arg(QDir::toNativeSeparators(dump), result->leftOut.join(QStringLiteral(", "))));
        });
}

void ControlProgram::importData() {
    if (refusedWhileBusy(QStringLiteral("Import"))) return;
    if (!engine_.isRunning()) return log(QStringLiteral("Import refused: the database is not running"));
    log(QStringLiteral("Import started"));
    struct Imported {
        bool ok = false;
        QString error;
        QStringList notes;
    };
    auto result = std::make_shared<Imported>();
    const QString dump = engine_.info().dumpPath();
    runJob(
        QStringLiteral("an import"),
        [result](Work& w) { result->ok = Import(w, result->error, result->notes); },
        [this, result, dump] {
            if (result->ok)
                logResult(QStringLiteral("Database imported from ") + QDir::toNativeSeparators(dump) +
                          (result->notes.isEmpty()
                               ? QString()
                               : QStringLiteral("; ") + result->notes.join(QStringLiteral("; "))));
            else
                logResult(QStringLiteral("Import failed, ") + result->error);
            refreshUsers();
        });
}

void ControlProgram::settleLeftovers() {
    for (const QString& note : engine_.takeNotes())
        log(note);
}

void ControlProgram::settleDatabaseLeftovers() {
    if (job_ || !engine_.isRunning() || !ImportNote::dropsPending(engine_.info())) return;
    log(QStringLiteral("Settling what an interrupted import left"));
    auto notes = std::make_shared<QStringList>();
    runJob(
        QStringLiteral("the settling of what an interrupted import left"),
        [notes](Work& w) { SettleDatabaseLeftovers(w, *notes); },
        [this, notes] {
            for (const QString& note : *notes)
                logResult(note);
        });
}

void ControlProgram::finish(int exitCode) {
    if (finishing_) return;
    finishing_ = true;
    // Work under way is cancelled and still answers (a backup's line says it failed).
    settleJob();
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

void ControlProgram::backupLine(const QString& text) {
    const QString line = backupLog_.append(text);
    broadcast(QStringLiteral("backup.log"), line.toUtf8());
}

void ControlProgram::createBackup(const QString& requestedFolder, bool scheduled) {
    const BackupSettings settings =
        BackupSettings::fromRecord(QString::fromUtf8(prefs_.read(QStringLiteral("%backup"))));
    const bool configured = requestedFolder.isEmpty();
    const QString folder = !configured                  ? requestedFolder
                           : !settings.target.isEmpty() ? settings.target
                                                        : defaultBackupFolder();
    auto fail = [this](const QString& why) {
        log(QStringLiteral("Backup failed: ") + why);
        backupLine(QStringLiteral("Backup failed: ") + why);
    };
    // The backup line is the answer to a backup request: a refusal is told there.
    if (job_) return fail(QStringLiteral("%1 is already running").arg(jobName_));
    if (!engine_.isRunning()) return fail(QStringLiteral("the database is not running"));
    if (!platform::IsFileSystemPath(folder))
        return fail(QStringLiteral("the backup folder \"%1\" is not an absolute path")
                        .arg(printable(folder.toUtf8())));
    {
        // Reached and made by the rule: run as root, a folder another account can change is
        // refused before anything is written or removed there.
        QString why;
        const platform::OwnFolder target = platform::OwnFolder::reach(folder, why, 0700);
        if (!target)
            return fail(target.refused()
                            ? platform::RefusedFolderText(QStringLiteral("backup folder"), folder, why)
                            : why);
        // The default folder is ours: private, even when an earlier version made it readable.
        if (QFileInfo(folder).absoluteFilePath() == QFileInfo(defaultBackupFolder()).absoluteFilePath())
            target.setMode(0700);
    }
    const QString path =
        folder + QLatin1Char('/') + BackupFileName(config_.id, QDateTime::currentDateTime(), folder);
    // What a backup cut short leaves there is found at the next start.
    NoteBackupFolder(engine_.info(), folder);
    auto result = std::make_shared<std::pair<bool, QString>>();
    runJob(
        QStringLiteral("a backup"),
        [path, result](Work& w) { result->first = MakeBackup(w, path, result->second); },
        [this, path, result, fail, configured, folder, settings, scheduled] {
            if (!result->first) return fail(result->second);
            // Old copies go only where the schedule keeps its backups; a folder the user picked
            // for one backup is left alone. Their lines come first, so the newest line names the
            // backup.
            if (configured) {
                // Removed as entries of the folder reached by the rule again.
                QString why;
                const platform::OwnFolder target = platform::OwnFolder::reach(folder, why);
                for (const QString& name : BackupsToRemove(ListBackups(folder, config_.id), config_.id,
                                                           settings.maxCopies, settings.keepFirstOfMonth)) {
                    const QString old = folder + QLatin1Char('/') + name;
                    if (target && target.kindOf(name) == S_IFREG && target.remove(name))
                        backupLog_.append(QStringLiteral("Old backup removed: ") +
                                          QDir::toNativeSeparators(old));
                }
            }
            log(QStringLiteral("Backup created: ") + QDir::toNativeSeparators(path));
            backupLine((scheduled ? QStringLiteral("Scheduled backup created: ")
                                  : QStringLiteral("Backup created: ")) +
                       QDir::toNativeSeparators(path));
        });
}

void ControlProgram::restore(Peer* peer, const QString& path) {
    const QPointer<QTcpSocket> requester = peer ? peer->socket : nullptr;
    if (job_) {
        // One long piece of work at a time: the running one decides what the data becomes.
        const QString why = QStringLiteral("%1 is already running").arg(jobName_);
        log(QStringLiteral("Restore of \"%1\" refused: %2").arg(QDir::toNativeSeparators(path), why));
        backupLine(QStringLiteral("Restore of \"%1\" failed: %2").arg(QDir::toNativeSeparators(path), why));
        send(peer, Keyword::BackupFailed, {});
        return;
    }
    if (!platform::IsFileSystemPath(path) || !QFileInfo(path).isFile())
        return restoreFailed(requester, path, QStringLiteral("the backup file does not exist"), true);
    QString error;
    const QString staging = MakeStagingFolder(engine_.info(), error);
    if (staging.isEmpty()) return restoreFailed(requester, path, error, true);
    log(QStringLiteral("Restore of \"%1\" started").arg(QDir::toNativeSeparators(path)));
    // The database waits for this monitor now: its answer goes there.
    if (requester) restoreHolder_ = requester;
    // Checking, extracting and trying the copy take long: they run on a worker thread while the
    // monitors go on being served, and the running database is not touched until the copy has
    // started and answered on its own.
    auto result = std::make_shared<std::pair<bool, QString>>(false, QString());
    runJob(
        QStringLiteral("a restore"),
        [path, staging, result](Work& w) {
            QString why;
            const bool ok = PrepareRestoredCopy(w, path, staging, why);
            if (!ok) RemoveDiscarded(w.info(), staging);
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
    log(text);
    // The reason reaches the monitor on the backup line, before the answer itself.
    backupLine(text);
    send(peerOf(requester.data()), Keyword::BackupFailed, {});
    // A failed restore leaves the data as it was and the server running again.
    if (restart) restartAfterRestore();
}

void ControlProgram::finishRestore(const QPointer<QTcpSocket>& requester, const QString& path,
                                   const QString& staging, bool tried, const QString& tryError) {
    if (finishing_ || pendingStop_ != PendingStop::None) {
        removeInBackground(staging);
        return restoreFailed(requester, path, QLatin1String(kCancelledText), false);
    }
    if (!tried) return restoreFailed(requester, path, tryError, true);

    const bool wasRunning = engine_.isRunning();
    usersTimer_.stop();
    engineStopping();
    engine_.stop();
    const EngineInfo info = engine_.info();
    QString error;
    const QString aside = SwapIn(info, staging, error);
    if (aside.isEmpty()) {
        removeInBackground(staging);
        return restoreFailed(requester, path, error, true);
    }
    // The old cluster stays set aside until the engine has started on the new one and answered.
    if (!engine_.start(error) || !EngineAnswers(engine_.info(), error)) {
        engine_.stop();
        QString discard, why;
        if (!PutBack(info, aside, discard, why)) {
            restoreFailed(requester, path,
                          QStringLiteral("the restored database does not start (%1), and %2").arg(error, why),
                          false);
            log(QStringLiteral("The database could not be restarted; the server stops."));
            broadcast(Keyword::Quit_, {});
            finish(5); // the next start puts the set-aside database back
            return;
        }
        removeInBackground(discard);
        return restoreFailed(
            requester, path,
            QStringLiteral("the restored database does not start (%1); the database is as it was").arg(error),
            true);
    }
    // The old one goes on a thread of its own: new work need not wait for it.
    removeInBackground(DiscardAside(info, aside));
    const QString text = QStringLiteral("Backup restored: ") + QDir::toNativeSeparators(path);
    backupLog_.append(text);
    log(text);
    Peer* const asked = peerOf(requester.data());
    send(asked, Keyword::BackupCompleted, {});
    // After a short stop the database stays stopped for the monitor that asked, which stops us
    // next and starts the server again; without that monitor it runs on at once.
    if (wasRunning || !asked) {
        if (!wasRunning)
            log(QStringLiteral(
                "The monitor that asked for the restore has gone; the restored database starts."));
        shortStopped_ = false;
        restoredWaiting_ = false;
        log(QStringLiteral("Database started (process %1)").arg(engine_.pid()));
        settleLeftovers();
        engineStarted();
        announceRunning();
        usersTimer_.start();
        settleDatabaseLeftovers();
    } else {
        settleLeftovers();
        engine_.stop();
        restoredWaiting_ = true;
    }
}

void ControlProgram::restartAfterRestore() {
    if (engine_.isRunning()) return;
    QString error;
    if (!engine_.start(error)) {
        settleLeftovers();
        log(QStringLiteral("The database could not be restarted; the server stops: ") + error);
        broadcast(Keyword::Quit_, {});
        finish(5);
        return;
    }
    shortStopped_ = false;
    restoredWaiting_ = false;
    log(QStringLiteral("Database started (process %1)").arg(engine_.pid()));
    settleLeftovers();
    engineStarted();
    announceRunning();
    usersTimer_.start();
    settleDatabaseLeftovers();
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
