// The start-up's connection attempts: made after the main window's first paint, every server in
// number order with a bounded number at once, the auto-start servers started once all have been
// tried, and a long list settled quickly.
#include "ServerFixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

using namespace servertest;
using VVuzevav::Server;

namespace {

// Processor time of this thread, in milliseconds.
qint64 threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Base ports whose BasePort + 3 the system just handed out and nobody listens on now.
std::vector<qint64> unusedBasePorts(int n) {
    std::vector<std::unique_ptr<QTcpServer>> held;
    std::vector<qint64> bases;
    while (int(bases.size()) < n) {
        auto s = std::make_unique<QTcpServer>();
        if (!s->listen(QHostAddress::LocalHost, 0)) break;
        if (s->serverPort() > 3) bases.push_back(qint64(s->serverPort()) - 3);
        held.push_back(std::move(s)); // held until all are chosen, so each is another one
    }
    return bases;
}

// The configurations written as one registry file, as a large installation has it; the IDs sort
// in number order. Servers whose number is in autoStart start automatically.
void writeConfigurations(const std::vector<qint64>& bases, const QList<int>& autoStart) {
    QByteArray json = "{\"HKEY_CURRENT_USER\":{\"Software\":{\"Vantorel\":{\"Configurations\":{";
    for (size_t i = 0; i < bases.size(); ++i) {
        const QByteArray id = "K" + QByteArray::number(qulonglong(i)).rightJustified(4, '0');
        if (i) json += ',';
        json += '"' + id + "\":{\"\":\"" + id + "\",\"Name\":\"Server " + QByteArray::number(qulonglong(i)) +
                "\",\"BasePort\":" + QByteArray::number(bases[i]) + ",\"DataPath\":\"\"" +
                (autoStart.contains(int(i) + 1) ? ",\"AutoStart\":\"True\"" : "") + "}";
    }
    json += "}}}}}";
    QDir().mkpath(QFileInfo(testenv::registryFile()).absolutePath());
    writeFile(testenv::registryFile(), json);
    testenv::waitFor([] { return false; }, 50); // the file's time settles
}

qint64 triedCount() {
    qint64 n = 0;
    for (qint64 i = 1; i <= Server.upperBound(); ++i)
        if (Server.at(i)->Reconnector) ++n;
    return n;
}

// A window that notes, at each status refresh (a start makes one), whether every server's
// attempt had ended by then.
struct StartWatch : RecordingWindow {
    int startsBeforeAllTried = 0;
    int refreshes = 0;
    void UpdateStatus() override {
        RecordingWindow::UpdateStatus();
        ++refreshes;
        for (qint64 i = 1; i <= Server.upperBound(); ++i) {
            const auto& r = Server.at(i)->Reconnector;
            if (!r || r->AttemptPending()) {
                ++startsBeforeAllTried;
                return;
            }
        }
    }
};

class StartUpAttempts : public ServerTest {
protected:
    void TearDown() override {
        VVuzevav::FirstPaintWaitMs = paintWaitBefore;
        ServerTest::TearDown();
    }
    const int paintWaitBefore = VVuzevav::FirstPaintWaitMs;
    StartWatch watch;
};

} // namespace

TEST_F(StartUpAttempts, ServersAreTriedOnlyAfterTheWindowFirstPaints) {
    writeConfigurations(unusedBasePorts(50), {});
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(Server.upperBound(), 50);

    QWidget shown;
    shown.resize(300, 200);
    qint64 triedAtFirstPaint = -1;
    struct PaintSpy : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint && onPaint) onPaint();
            return false;
        }
    } spy;
    spy.onPaint = [&] {
        if (triedAtFirstPaint < 0) triedAtFirstPaint = triedCount();
    };
    shown.installEventFilter(&spy);
    VVuzevav::TryVControlConnectionAfterFirstPaint(&shown);
    // The event loop runs, but the window is not shown yet: nobody is tried.
    testenv::waitFor([] { return false; }, 100);
    EXPECT_EQ(triedCount(), 0);
    shown.show();
    ASSERT_TRUE(testenv::waitFor([] { return VVuzevav::ConnectionAttemptsSettled() && triedCount() == 50; }));
    EXPECT_EQ(triedAtFirstPaint, 0) << "tried before the window was painted";
    // Until then each showed, and now shows, that it does not run.
    for (qint64 i = 1; i <= 50; ++i) {
        EXPECT_TRUE(Server[i]->Status.isEmpty());
        EXPECT_EQ(window.counters.value(Server[i]->ID), -1) << Server[i]->ID.toStdString();
    }

    // A window that never paints (minimised at start) holds them back only for a while.
    for (auto& server : Server)
        if (server) server->Release();
    Server.clear();
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    VVuzevav::FirstPaintWaitMs = 300;
    QWidget hidden;
    VVuzevav::TryVControlConnectionAfterFirstPaint(&hidden);
    testenv::waitFor([] { return false; }, 100);
    EXPECT_EQ(triedCount(), 0);
    EXPECT_TRUE(testenv::waitFor([] { return VVuzevav::ConnectionAttemptsSettled() && triedCount() == 50; }));
}

TEST_F(StartUpAttempts, TwoThousandServersAreTriedInOrderAndAutoStartFollowsWithinASecond) {
    VVuzevav::InstallMainWindow(&watch);
    installStandInControlProgram();
    constexpr int n = 2000;
    std::vector<qint64> bases = unusedBasePorts(n);
    ASSERT_EQ(int(bases.size()), n);
    const QList<int> autoStart = {1, 1000, 2000};
    // The servers that start listen on their ports: those are taken from below the range where
    // other programs' outgoing connections take theirs.
    for (int k : autoStart) {
        bases[size_t(k - 1)] = testenv::freeBasePort();
        ASSERT_NE(bases[size_t(k - 1)], 0);
    }
    writeConfigurations(bases, autoStart);
    for (int k : autoStart)
        makeDefaultDataFolder(QStringLiteral("K%1").arg(k - 1, 4, 10, QLatin1Char('0')));
    VVuzevav::ReadConfigurations(false, VVuzevav::AutoStart::AfterConnectionAttempt);
    ASSERT_EQ(Server.upperBound(), n);

    // Checked at every turn of the event loop: the servers tried so far are the first ones, and
    // no more attempts than the bound are open at once.
    bool inOrder = true;
    qint64 mostAtOnce = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        bool gap = false;
        qint64 open = 0;
        for (qint64 i = 1; i <= n; ++i) {
            const auto& r = Server.at(i)->Reconnector;
            if (!r)
                gap = true;
            else if (gap)
                inOrder = false;
            if (r && r->AttemptPending()) ++open;
        }
        mostAtOnce = std::max(mostAtOnce, open);
    });
    probe.start();

    QElapsedTimer clock;
    clock.start();
    const qint64 cpuBefore = threadCpuMs();
    VVuzevav::TryVControlConnection();
    auto started = [&] {
        for (int k : autoStart)
            if (Server[k]->Status != QStringLiteral("pending")) return false;
        return true;
    };
    while (!(VVuzevav::ConnectionAttemptsSettled() && started()) && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 ms = clock.elapsed();
    const qint64 cpuMs = threadCpuMs() - cpuBefore;
    probe.stop();

    ASSERT_TRUE(VVuzevav::ConnectionAttemptsSettled());
    EXPECT_TRUE(started());
    // Within a second of this thread's time (the probe above included); a sanitizer build
    // (unoptimised, every access checked) gets three. On the clock the bound is four times that:
    // a machine busy with other work stretches it, a wait for a time limit would pass it.
#if defined(__SANITIZE_ADDRESS__)
    constexpr qint64 limitMs = 3000;
#else
    constexpr qint64 limitMs = 1000;
#endif
    EXPECT_LT(cpuMs, limitMs) << "settled after " << cpuMs << " ms of processor time";
    EXPECT_LT(ms, 4 * limitMs) << "settled after " << ms << " ms";
    std::printf(
        "2000 servers settled in %lld ms (%lld ms of processor time), at most %lld attempts at once\n",
        qlonglong(ms), qlonglong(cpuMs), qlonglong(mostAtOnce));
    EXPECT_TRUE(inOrder) << "a server was tried before one listed above it";
    EXPECT_LE(mostAtOnce, VVuzevav::MaxAttemptsAtOnce);
    EXPECT_GT(mostAtOnce, 0);
    for (qint64 i = 1; i <= n; ++i) {
        ASSERT_TRUE(Server[i]->Reconnector) << i;
        EXPECT_FALSE(Server[i]->Connected()) << i;
    }
    // The three starts came after every attempt had ended, in number order.
    EXPECT_EQ(watch.startsBeforeAllTried, 0);
    EXPECT_EQ(watch.refreshes, 3);
    EXPECT_LT(Server[1]->VControlPID, Server[1000]->VControlPID);
    EXPECT_LT(Server[1000]->VControlPID, Server[2000]->VControlPID);
    for (qint64 i = 2; i < n; ++i) {
        if (i == 1000) continue;
        EXPECT_TRUE(Server[i]->Status.isEmpty()) << i;
    }
    EXPECT_TRUE(prompt.messages.isEmpty()) << prompt.messages.join(QLatin1Char('|')).toStdString();
    // The three stand-ins have said who they are, so that TearDown ends them.
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(standInPids()).count('\n') == 3; }));
}
