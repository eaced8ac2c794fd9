#include "server/ConnectorClass.h"

#include "app/BuilderModule.h"
#include "app/HandleModule.h"
#include "app/Keyword.h"
#include "app/Loc.h"
#include "platform/DebugLog.h"
#include "platform/Failures.h"
#include "platform/PeerUser.h"
#include "platform/Process.h"
#include "platform/Prompt.h"
#include "server/ProcessCheck.h"
#include "server/ServerClass.h"
#include "server/WindowHooks.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace VVuzevav {

void DeleteLater::operator()(QObject* object) const {
    if (!object) return;
    // After the application object is gone there is no event loop to delete it from.
    if (QCoreApplication::instance()) object->deleteLater();
}

namespace {

// Received keywords compare ignoring case, on the bytes as they arrived: a byte matches a letter
// of the keyword in either case, and any other byte of it only itself. A keyword of up to ten
// bytes is compared as two words, its letters' case bit set on both sides.
struct Known {
    quint64 low = 0, lowCase = 0;   // bytes 0-7: the keyword in lower case; its letters' 0x20 bits
    quint16 high = 0, highCase = 0; // bytes 8-9 the same way
};

constexpr Known known(std::string_view lowerCase) {
    Known k;
    for (size_t i = 0; i < lowerCase.size(); ++i) {
        const char c = lowerCase[i];
        const quint64 letter = c >= 'a' && c <= 'z' ? 0x20 : 0;
        if (i < 8) {
            k.low |= quint64(uchar(c)) << (8 * i);
            k.lowCase |= letter << (8 * i);
        } else {
            k.high |= quint16(uchar(c) << (8 * (i - 8)));
            k.highCase |= quint16(letter << (8 * (i - 8)));
        }
    }
    return k;
}

// keyword holds N bytes, as many as k stands for (at most ten). Read in whole words: bytes
// gathered into a zeroed word through memory would wait for each other.
template <qsizetype N> bool keywordIs(QByteArrayView keyword, const Known& k) {
    static_assert(N == 3 || N == 4 || N == 5 || N == 8 || N == 9 || N == 10, "a length not read here");
    const char* p = keyword.data();
    quint64 low = 0;
    if constexpr (N == 3) low = qFromLittleEndian<quint16>(p) | quint64(uchar(p[2])) << 16;
    if constexpr (N == 4 || N == 5) low = qFromLittleEndian<quint32>(p);
    if constexpr (N == 5) low |= quint64(uchar(p[4])) << 32;
    if constexpr (N >= 8) low = qFromLittleEndian<quint64>(p);
    quint16 high = 0;
    if constexpr (N == 9) high = uchar(p[8]);
    if constexpr (N == 10) high = qFromLittleEndian<quint16>(p + 8);
    return (low | k.lowCase) == k.low && quint16(high | k.highCase) == k.high;
}

constexpr Known kPid = known("pid"), kReadPref = known("krpr"), kQuit = known("kqit"),
                kBackupCompleted = known("kbac"), kBackupFailed = known("kbaf"), kCount = known("count"),
                kUserlist = known("userlist"), kBackupLog = known("backup.log");

constexpr qsizetype kLongestKeyword = 10; // "backup.log"

enum class Kind { None, Pid, Userlist, Count, BackupLog, ReadPref, Quit, BackupCompleted, BackupFailed };

Kind kindOf(QByteArrayView keyword) {
    switch (keyword.size()) {
    case 3:
        return keywordIs<3>(keyword, kPid) ? Kind::Pid : Kind::None;
    case 4:
        if (keywordIs<4>(keyword, kReadPref)) return Kind::ReadPref;
        if (keywordIs<4>(keyword, kQuit)) return Kind::Quit;
        if (keywordIs<4>(keyword, kBackupCompleted)) return Kind::BackupCompleted;
        if (keywordIs<4>(keyword, kBackupFailed)) return Kind::BackupFailed;
        return Kind::None;
    case 5:
        return keywordIs<5>(keyword, kCount) ? Kind::Count : Kind::None;
    case 8:
        return keywordIs<8>(keyword, kUserlist) ? Kind::Userlist : Kind::None;
    case 10:
        return keywordIs<10>(keyword, kBackupLog) ? Kind::BackupLog : Kind::None;
    default:
        return Kind::None;
    }
}

// server: the connection's server, held by the caller for as long as it hands out frames.
void dispatch(ConnectorClass& connection, const std::shared_ptr<ServerClass>& server, Kind kind,
              QByteArrayView bytes);

} // namespace

ConnectorClass::ConnectorClass(std::weak_ptr<ServerClass> server, bool reconnector, QObject* parent)
    : QObject(parent), Reconnector(reconnector), server_(std::move(server)) {}

ConnectorClass::~ConnectorClass() {
    if (timer_) timer_->stop();
    closing_ = true;
    endWatch();
}

void ConnectorClass::WatchLaunch(qint64 pid, platform::UniqueFd reasonFd) {
    endWatch();
    watchedPid_ = pid;
    reasonFd_ = std::move(reasonFd);
    watchClock_.start();
    watch_ = new QTimer(this);
    watch_->setInterval(LaunchPollMs);
    connect(watch_, &QTimer::timeout, this, &ConnectorClass::checkLaunch);
    watch_->start();
}

namespace {
// The last line a program wrote to its standard error file (the open file fd), without our
// control program's "VControl: " prefix; "" when it wrote nothing.
QString lastErrorLine(int fd) {
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    constexpr qint64 kTail = 4096;
    const qint64 from = std::max<qint64>(0, qint64(st.st_size) - kTail);
    QByteArray tail(qsizetype(qint64(st.st_size) - from), Qt::Uninitialized);
    const ssize_t n = ::pread(fd, tail.data(), size_t(tail.size()), from);
    tail.truncate(n > 0 ? qsizetype(n) : 0);
    const QList<QByteArray> lines = tail.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = QString::fromLocal8Bit(it->trimmed());
        if (line.isEmpty()) continue;
        if (line.startsWith(QLatin1String("VControl: "))) line.remove(0, 10);
        return line;
    }
    return {};
}
} // namespace

void ConnectorClass::checkLaunch() {
    if (closing_ || wasConnected_) {
        endWatch();
        return;
    }
    // A connection that is waiting to be taken counts as made.
    for (QTcpServer* listener : listeners_)
        if (listener->hasPendingConnections()) return;
    const bool ended = platform::processLiveness(watchedPid_) == platform::Liveness::Gone;
    if (!ended && watchClock_.elapsed() < LaunchLimitMs) return;
    const QString reason = lastErrorLine(reasonFd_.get());
    endWatch();
    if (const auto s = server())
        guarded("VVuzevav.ConnectorClass.WatchLaunch", [&] { s->LaunchFailed(ended, reason); });
}

void ConnectorClass::endWatch() {
    if (watch_) {
        watch_->stop();
        watch_->deleteLater();
        watch_ = nullptr;
    }
    reasonFd_.reset();
    watchedPid_ = 0;
}

qint64 ConnectorClass::ServerNum() const {
    const auto s = server();
    return s ? s->ServerNum : 0;
}

bool ConnectorClass::Listen(quint16 port) {
    stopListening();
    refusedCount_ = 0;
    port_ = port;
    // Loopback only: no other host can pose as the control program.
    auto* v4 = new QTcpServer(this);
    if (!v4->listen(QHostAddress::LocalHost, port)) {
        delete v4;
        return false;
    }
    port_ = v4->serverPort();
    listeners_.append(v4);
    auto* v6 = new QTcpServer(this);
    if (v6->listen(QHostAddress::LocalHostIPv6, port_))
        listeners_.append(v6);
    else
        delete v6;
    for (QTcpServer* listener : listeners_) {
        connect(listener, &QTcpServer::newConnection, this, [this, listener] {
            while (QTcpSocket* incoming = listener->nextPendingConnection()) {
                if (socket_ || closing_) {
                    // One control program per connection.
                    incoming->abort();
                    incoming->deleteLater();
                    continue;
                }
                // Only a control program of this user may take the place of the one we launched.
                const platform::PeerCheck peer =
                    platform::CheckPeer(incoming->peerAddress(), incoming->peerPort(),
                                        incoming->localAddress(), incoming->localPort());
                if (!peer.sameUser) {
                    refused(peer, incoming->peerPort());
                    incoming->abort();
                    incoming->deleteLater();
                    continue;
                }
                adopt(incoming);
            }
        });
    }
    return true;
}

bool ConnectorClass::Listening() const {
    for (QTcpServer* listener : listeners_)
        if (listener->isListening()) return true;
    return false;
}

void ConnectorClass::refused(const platform::PeerCheck& peer, quint16 peerPort) {
    // A peer (another user, or one gone before it was checked) may connect again and again while
    // the control program starts: its first refusal is told, the others counted and told once
    // when listening ends.
    const QString key = QString::number(peer.user) + QLatin1Char(' ') + peer.why;
    Refusals& r = refusals_[key];
    ++refusedCount_;
    if (r.count++ > 0) return;
    r.why = peer.why;
    r.user = peer.user;
    tell(QStringLiteral("Connection on port %1 from port %2 refused: %3")
             .arg(port_)
             .arg(peerPort)
             .arg(peer.why));
}

void ConnectorClass::tell(const QString& line) {
    platform::writeDebugLog(QStringLiteral("VVuzevav.ConnectorClass.Listen: ") + line);
    if (const auto s = server()) s->LogError(line);
}

void ConnectorClass::stopListening() {
    for (QTcpServer* listener : listeners_) {
        listener->disconnect(this);
        listener->close();
        listener->deleteLater();
    }
    listeners_.clear();
    // What was refused while it listened, once per peer.
    for (auto it = refusals_.cbegin(); it != refusals_.cend(); ++it) {
        if (it->count < 2) continue;
        tell(QStringLiteral("Connections on port %1 refused while it listened: %2 in all%3 (%4)")
                 .arg(port_)
                 .arg(it->count)
                 .arg(it->user >= 0 ? QStringLiteral(" from user %1").arg(it->user) : QString())
                 .arg(it->why));
    }
    refusals_.clear();
}

void ConnectorClass::Connect(const QString& host, quint16 port) {
    port_ = port;
    auto* socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        if (socket != socket_) return;
        // Only the control program of this server, run by this user, is talked to: anything
        // else listening there (another user's program, another server's control program on a
        // shared port) is left at once, before a byte is sent, and the server counts as not
        // running.
        if (!PeerIsControlProgram(socket->peerAddress(), socket->peerPort())) {
            socket_ = nullptr;
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            attemptEnded(false);
            return;
        }
        wasConnected_ = true;
        // An empty message at once: the control program closes connections that send none.
        socket->write(QByteArray(1, '\0'));
        attemptEnded(true);
        Event_Connected();
    });
    socket_ = socket;
    wireSocket(socket);
    socket->connectToHost(host, port);
}

bool ConnectorClass::PeerIsControlProgram(const QHostAddress& address, quint16 port) {
    const auto s = server();
    if (!s) return false;
    const Process::ListenerCheck check =
        Process::CheckListener(address, port, s->ID, BuilderModule::ComponentsFolder);
    if (check.kind == Process::ListenerKind::ControlProgram) return true;
    const QString line =
        QStringLiteral("Port %1 answers, but not as the control program of this server: %2")
            .arg(port)
            .arg(check.kind == Process::ListenerKind::None ? QStringLiteral("its listener could not be found")
                                                           : check.detail);
    platform::writeDebugLog(QStringLiteral("VVuzevav.ConnectorClass.Connect: ") + line);
    s->LogError(line);
    return false;
}

bool ConnectorClass::AttemptPending() const {
    return Reconnector && socket_ && !wasConnected_ && !closing_ && !attemptReported_;
}

void ConnectorClass::AbandonAttempt() {
    if (!AttemptPending()) return;
    QTcpSocket* socket = socket_;
    socket_ = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    attemptEnded(false);
}

void ConnectorClass::attemptEnded(bool reached) {
    if (!Reconnector || attemptReported_) return;
    attemptReported_ = true;
    if (const auto s = server()) s->ConnectionAttemptEnded(reached);
}

void ConnectorClass::adopt(QTcpSocket* socket) {
    stopListening();
    endWatch();
    socket->setParent(this);
    socket_ = socket;
    wasConnected_ = true;
    wireSocket(socket);
    Event_Connected();
    // Bytes that came with the connection are not announced again.
    if (socket->bytesAvailable() > 0) Event_DataAvailable();
}

void ConnectorClass::wireSocket(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (socket == socket_) Event_DataAvailable();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        if (socket != socket_ || closing_) return;
        if (!wasConnected_) attemptEnded(false);
        Event_Error(ErrorCode(error));
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket == socket_) lost();
    });
}

bool ConnectorClass::IsConnected() const {
    return socket_ && !closing_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool ConnectorClass::Send(const QString& keyword, const QString& data) {
    return guarded("VVuzevav.ConnectorClass.Send", [&]() -> bool {
        const QByteArray key = keyword.toUtf8();
        const QByteArray bytes = data.toUtf8();
        // Byte 0x00 would end the frame early and 0x01 would split its data.
        if (!FrameSafe(key) || !FrameSafe(bytes)) return false;
        if (!IsConnected()) return false;
        const QByteArray frame = EncodeFrame(key, bytes);
        return socket_->write(frame) == frame.size();
    });
}

void ConnectorClass::Close() {
    closing_ = true;
    stopListening();
    endWatch();
    if (socket_) {
        QTcpSocket* socket = socket_;
        socket_ = nullptr;
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState) {
            socket->flush();
            socket->disconnectFromHost();
        } else {
            socket->abort();
        }
        socket->deleteLater();
    }
}

void ConnectorClass::lost() {
    if (closing_ || lostReported_ || !wasConnected_) return;
    lostReported_ = true;
    emit Lost();
    // The control program is gone: unless another connection still reaches it, the server has
    // stopped, as if it had said "kQIT".
    const auto s = server();
    if (!s) return;
    const ConnectorClass* other = Reconnector ? s->Connector.get() : s->Reconnector.get();
    if (other && other != this && other->IsConnected()) return;
    guarded("VVuzevav.ConnectorClass.Lost", [&] {
        const bool asked = s->Status == QLatin1String("closing");
        s->MarkStopped();
        // Gone without this monitor asking: another may start it again.
        if (!asked) s->WatchForControlProgram();
    });
}

void ConnectorClass::Event_Connected() {
    const auto s = server();
    if (Reconnector && s) s->VControlReconnected = true;
    guarded("VVuzevav.ConnectorClass.Connected", [&] {
        if (auto* window = MainWindow()) window->UpdateStatus();
    });
}

void ConnectorClass::Event_Error(qint64 code) {
    guarded("VVuzevav.ConnectorClass.Error", [&] {
        if (IgnoredError(code)) return;
        platform::prompt().message(QStringLiteral("VVuzevav.ConnectorClass.Error\r") + QString::number(code),
                                   platform::Icon::Stop);
    });
}

void ConnectorClass::Event_DataAvailable() {
    if (!socket_) return;
    const QByteArray bytes = socket_->readAll();
    Receive(bytes);
}

bool ConnectorClass::keep(QByteArrayView bytes) {
    if (reader_.append(bytes)) return true;
    // A peer that never ends its frame would grow the buffer without bound.
    HandleModule::HandleException(
        std::make_exception_ptr(
            platform::OutOfBoundsException(QStringLiteral("frame buffer limit exceeded"))),
        QStringLiteral("VVuzevav.ConnectorClass.DataAvailable"),
        QStringLiteral("More than %1 bytes without a frame end: the control connection was dropped.")
            .arg(FrameReader::kDefaultLimit));
    reader_.clear();
    drop();
    return false;
}

void ConnectorClass::handleFrame(const std::shared_ptr<ServerClass>& server, QByteArrayView frame) {
    // No known keyword is longer than kLongestKeyword: the separator is looked for only that
    // far, and a frame whose keyword is longer is passed over unread.
    const qsizetype look = qMin(frame.size(), kLongestKeyword + 1);
    qsizetype separator = -1;
    for (qsizetype i = 0; i < look; ++i) {
        if (frame[i] == '\x01') {
            separator = i;
            break;
        }
    }
    if (separator < 0 && frame.size() > kLongestKeyword) return;
    const Kind kind = kindOf(separator < 0 ? frame : frame.first(separator));
    if (kind == Kind::None) return;
    // The data runs to a second 0x01 if there is one; the branches that keep it as text cut it
    // there, the numbers end before it anyway.
    const QByteArrayView data = separator >= 0 ? frame.sliced(separator + 1) : QByteArrayView();
    guarded("VVuzevav.ConnectorClass.DataAvailable", [&] { dispatch(*this, server, kind, data); });
}

namespace {
// Takes the bytes up to the first 0x00 off the front of bytes, without it when the 0x00 is not
// kept; false when there is no 0x00.
bool takeThroughZero(QByteArrayView& bytes, QByteArrayView& taken, bool keepZero) {
    const void* zero = bytes.isEmpty() ? nullptr : std::memchr(bytes.data(), 0, size_t(bytes.size()));
    if (!zero) return false;
    const qsizetype length = static_cast<const char*>(zero) - bytes.data();
    taken = bytes.first(keepZero ? length + 1 : length);
    bytes = bytes.sliced(length + 1);
    return true;
}
} // namespace

void ConnectorClass::Receive(QByteArrayView bytes) {
    if (receiving_) {
        // A handler ran a nested event loop that brought more bytes: they wait in the buffer,
        // behind what is left of the read being handled, so frames are handled one at a time
        // and in order.
        if (unhandled_) {
            const QByteArrayView rest = std::exchange(*unhandled_, QByteArrayView());
            unhandled_ = nullptr;
            if (!rest.isEmpty() && !keep(rest)) return;
        }
        keep(bytes);
        return;
    }
    receiving_ = true;
    // Held once for the frames of this read rather than looked up per frame.
    const std::shared_ptr<ServerClass> held = server();
    // Each frame is taken out before it is handled: a failing frame is reported once and never
    // handled again. Frames are handled where they arrived; only a frame split between reads is
    // put together in the buffer.
    QByteArrayView rest = bytes;
    unhandled_ = &rest;
    auto end = [this] {
        unhandled_ = nullptr;
        receiving_ = false;
    };
    QByteArrayView frame;
    if (reader_.pending() > 0 && takeThroughZero(rest, frame, true)) {
        if (!keep(frame)) return end();
        if (reader_.next(frame)) handleFrame(held, frame);
    }
    while (unhandled_ && reader_.pending() == 0 && takeThroughZero(rest, frame, false))
        handleFrame(held, frame);
    // Unless a nested read took them over (and emptied rest), the bytes not handled wait for the
    // next read.
    unhandled_ = nullptr;
    if (!rest.isEmpty() && !keep(rest)) return end();
    while (reader_.next(frame))
        handleFrame(held, frame);
    end();
}

void ConnectorClass::drop() {
    QTcpSocket* socket = socket_;
    if (!socket) return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    lost();
    socket_ = nullptr;
}

void ConnectorClass::Dispatch(const QString& keyword, const QString& data) {
    const QByteArray key = keyword.toUtf8();
    const Kind kind = kindOf(key);
    if (kind != Kind::None) dispatch(*this, server(), kind, data.toUtf8());
}

void ConnectorClass::armRestartTimer() {
    if (timer_) timer_->stop();
    timer_.reset(new RestoreRestartTimerClass(server_));
    timer_->start();
}

qint64 ConnectorClass::ErrorCode(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
        return 102; // connection lost, or no control program at the other end
    case QAbstractSocket::HostNotFoundError:
        return 103;
    case QAbstractSocket::SocketTimeoutError:
        return 22;
    case QAbstractSocket::AddressInUseError:
        return 105;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 106;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return 107;
    case QAbstractSocket::SocketResourceError:
        return 108;
    default:
        return 100;
    }
}

namespace {

// The field takes the text of the bytes, as QString::fromUtf8 gives it. Plain ASCII, what the
// control program sends, is widened into the field's own buffer while that has room and is not
// much larger: no new buffer per message.
void assignText(QString& field, QByteArrayView bytes) {
    const qsizetype n = bytes.size();
    if (n > 0 && field.isDetached() && field.capacity() >= n && field.capacity() <= 2 * n + 64) {
        if (field.size() != n) field.resize(n);
        char16_t* out = reinterpret_cast<char16_t*>(field.data());
        const uchar* in = reinterpret_cast<const uchar*>(bytes.data());
        uchar any = 0;
        for (qsizetype i = 0; i < n; ++i) {
            out[i] = in[i];
            any |= in[i];
        }
        if (any < 0x80) return;
        // Not plain ASCII after all: what was widened is replaced below.
    }
    field = QString::fromUtf8(bytes.data(), bytes.size());
}

// "active" exactly, as this program writes it.
bool isActiveAsWritten(const QString& status) {
    return status.size() == 6 && std::memcmp(status.constData(), u"active", 6 * sizeof(char16_t)) == 0;
}

// LeadingNumber, with the usual case (digits at the start, too few to overflow) read here.
qint64 numberAtStart(QByteArrayView bytes) {
    qint64 value = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const unsigned digit = unsigned(uchar(bytes[i])) - unsigned('0');
        if (digit > 9) return i > 0 ? value : LeadingNumber(bytes);
        if (i == 18) return LeadingNumber(bytes);
        value = value * 10 + digit;
    }
    return value;
}

// The frame's data up to a second 0x01.
QByteArrayView firstField(QByteArrayView data) {
    const void* second = data.isEmpty() ? nullptr : std::memchr(data.data(), 1, size_t(data.size()));
    return second ? data.first(static_cast<const char*>(second) - data.data()) : data;
}

void dispatch(ConnectorClass& connection, const std::shared_ptr<ServerClass>& server, Kind kind,
              QByteArrayView bytes) {
    // Its server was dropped: none, or held by the caller alone.
    if (!server || server.use_count() < 2) return;
    // The bytes point into the receive buffer: each branch takes what it needs of them first,
    // before any window is called. Only the branches that keep the text turn them into text.
    QString prefText;
    qint64 users = 0;
    switch (kind) {
    case Kind::Pid:
        server->VControlPID = numberAtStart(bytes);
        break;
    case Kind::Userlist:
        bytes = firstField(bytes);
        users = UserCount(bytes);
        assignText(server->Userlist, bytes);
        break;
    case Kind::Count:
        // The limit before the first ';' (the number ends there, or earlier).
        server->UserLimit = numberAtStart(bytes);
        break;
    case Kind::BackupLog:
        assignText(server->BackupStatus, firstField(bytes));
        break;
    case Kind::ReadPref:
        bytes = firstField(bytes);
        prefText = QString::fromUtf8(bytes.data(), bytes.size());
        break;
    default:
        break;
    }
    MainWindowHooks* window = MainWindow();
    const bool selected =
        window && server->ServerNum != 0 && window->SelectedServerNum() == server->ServerNum;

    switch (kind) {
    case Kind::Pid:
        break;
    case Kind::Userlist:
        if (window) {
            window->SetUserCounter(server->ID, users);
            window->InvalidateServerList();
        }
        if (selected) window->UpdateUserList();
        break;
    case Kind::Count: {
        // A first start makes the default data folder: the logs and modules folders are there now.
        if (!isActiveAsWritten(server->Status)) {
            const bool wasRunning = server->Status.compare(QLatin1String("active"), Qt::CaseInsensitive) == 0;
            if (!wasRunning) server->FindFolders();
            server->Status = QStringLiteral("active");
            // A page or dialog that could not have its record while the server was down asks again.
            if (!wasRunning)
                if (auto* panel = PrefPanel()) panel->ServerRunning(server->ID);
        }
        if (selected) window->UpdateStatus();
        break;
    }
    case Kind::BackupLog:
        if (selected) window->UpdateBackup();
        break;
    case Kind::ReadPref:
        // Handed on with the ID of the server whose connection it came from.
        if (auto* panel = PrefPanel()) panel->SetV(server->ID, prefText);
        break;
    case Kind::Quit:
        if (server->RestoreInProgress) {
            server->BackupStatus = Loc::RestoreProgress();
            if (window) window->UpdateBackup();
            if (!server->Send(Keyword::RestoreBackup, server->RestorePath)) {
                // The restore cannot go on without its file name.
                server->RestoreInProgress = false;
                server->BackupStatus = Loc::RestoreFailed();
                if (window) window->UpdateBackup();
            }
        } else {
            const bool asked = server->Status == QLatin1String("closing");
            server->MarkStopped();
            // The control program ends after this answer: nothing more goes to it as if it ran
            // (a preference saved now must be told that nothing was sent).
            if (server->Connector) server->Connector->Close();
            if (server->Reconnector) server->Reconnector->Close();
            // Stopped by another monitor (for a restore, say, which starts it again): found again
            // as at start-up.
            if (!asked) server->WatchForControlProgram();
        }
        break;
    case Kind::BackupCompleted:
        if (!server->RestoreInProgress) break; // no restore of ours is running
        server->RestoreInProgress = false;
        server->BackupStatus = Loc::RestoreCompleted();
        if (window) window->UpdateStatus();
        server->Stop(QString());
        server->BackupStatus = Loc::RestoreRestart();
        if (window) window->UpdateStatus();
        connection.armRestartTimer();
        break;
    case Kind::BackupFailed:
        if (!server->RestoreInProgress) break;
        server->RestoreInProgress = false;
        server->BackupStatus = Loc::RestoreFailed();
        if (window) window->UpdateBackup();
        break;
    case Kind::None:
        break;
    }
}

} // namespace

} // namespace VVuzevav
