// The control program's start against its engine's: from the launch of VControl.exe to the
// first "count" message at its monitor, against the engine alone (postgres started with the
// same settings on the same cluster, until it accepts connections). Both sides alternate in one
// run, five pairs; the summary gives the medians and the median of the paired ratios.
// VZ_BENCH_VCONTROL names another VControl.exe to measure (e.g. an older build).
#include "server/Frame.h"
#include "vcontrol/Engine.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <vector>

#include <libpq-fe.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString program() {
    const QString custom = qEnvironmentVariable("VZ_BENCH_VCONTROL");
    if (!custom.isEmpty()) return custom;
    return QCoreApplication::applicationDirPath() +
           QStringLiteral("/../bin/Components/VControl/VControl.exe");
}

quint16 basePort = 0;
QString dataFolder;

// Takes its own copy, because sorting the caller's vector would break the pairing by index. The
// vector must not be empty; five values give the one at index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads basePort and dataFolder, so main sets both before calling it.
void writeRegistry(const QString& file) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(
        R"({"HKEY_CURRENT_USER":{"Software":{"Vantorel":{"Configurations":{"BNCH":{"":"BNCH","BasePort":)" +
        QByteArray::number(basePort) + R"(,"DataPath":")" + dataFolder.toUtf8() + "\"}}}}}}");
}

// One start of the control program until its "count" arrives, then its stop. Seconds.
double programOnce() {
    QTcpServer monitor;
    // The monitor listens before the program is launched, so that its first connection attempt
    // finds a listener. Here and below, -1 means that no time was measured.
    if (!monitor.listen(QHostAddress::LocalHost, quint16(basePort + 2))) return -1;
    QProcess p;
    p.setProgram(program());
    p.setArguments({QStringLiteral("BNCH"), QStringLiteral("8080200")});
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start();
    QTcpSocket* s = nullptr;
    VVuzevav::FrameReader reader;
    double seconds = -1;
    while (t.elapsed() < 180000 && p.state() != QProcess::NotRunning) {
        if (!s) {
            // Waiting in steps of 1 ms keeps the polling delay small against the time measured.
            if (monitor.waitForNewConnection(1)) s = monitor.nextPendingConnection();
            continue;
        }
        s->waitForReadyRead(1);
        reader.append(s->readAll());
        QByteArray frame;
        bool counted = false;
        // One read can bring several frames, so the loop takes out each complete one. Once "count"
        // is seen, the || skips the splitting but the draining goes on.
        while (reader.next(frame))
            counted = counted || VVuzevav::SplitFrame(frame).keyword == "count";
        if (counted) {
            seconds = double(t.nsecsElapsed()) / 1e9;
            break;
        }
    }
    if (s) {
        // The stop is asked for over the monitor connection when there is one. No event loop runs
        // here, so the flush is what pushes the frame out.
        s->write(VVuzevav::EncodeFrame("kQIT", {}));
        s->flush();
    } else {
        p.terminate();
    }
    // The next start uses the same ports and cluster, so this one has to be gone before returning.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    return seconds;
}

// The engine alone on the same cluster with the program's settings, until it accepts
// connections, then its fast stop. Seconds.
double engineOnce() {
    QString error;
    const QString engine = VControl::FindEngineFolder(error);
    // The database entry can be a symbolic link, so the real folder is resolved. It exists only
    // after the program has started once, which main sees to.
    const QString cluster = QFileInfo(dataFolder + QStringLiteral("/database")).canonicalFilePath();
    QTemporaryDir sockets(QDir::tempPath() + QStringLiteral("/vz-bench-socket-XXXXXX"));
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    // PostgreSQL refuses to run as root, so a root run switches to the "postgres" account, which
    // must also own the socket folder to create its socket there.
    const bool asRoot = uid == 0;
    if (asRoot) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw) return -1;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (::chown(QFile::encodeName(sockets.path()).constData(), uid, gid) != 0) return -1;
    }
    QProcess p;
    p.setProgram(engine + QStringLiteral("/postgres"));
    p.setArguments({QStringLiteral("-D"), cluster, QStringLiteral("-p"), QString::number(basePort),
                    QStringLiteral("-k"), sockets.path(), QStringLiteral("-c"),
                    QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"),
                    QStringLiteral("max_connections=31"), QStringLiteral("-c"),
                    QStringLiteral("unix_socket_permissions=0700"), QStringLiteral("-c"),
                    QStringLiteral("logging_collector=off")});
    p.setWorkingDirectory(cluster);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child between fork and exec. Groups go first and the user last, since after
    // setuid the process may no longer change its groups.
    p.setChildProcessModifier([asRoot, uid, gid] {
        if (asRoot && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    });
    const QByteArray conninfo =
        "host=127.0.0.1 port=" + QByteArray::number(basePort) + " dbname=postgres connect_timeout=2";
    QElapsedTimer t;
    t.start();
    p.start();
    double seconds = -1;
    while (t.elapsed() < 180000 && p.state() != QProcess::NotRunning) {
        // PQping gives OK only once the server accepts connections; while it is still starting up
        // the loop tries again after 1 ms.
        if (PQping(conninfo.constData()) == PQPING_OK) {
            seconds = double(t.nsecsElapsed()) / 1e9;
            break;
        }
        QThread::usleep(1000);
    }
    ::kill(pid_t(p.processId()), SIGINT);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    return seconds;
}

// Index i in all three belongs to the same pair.
std::vector<double> engineRuns, programRuns, ratios;

void BM_StartupPaired(benchmark::State& state) {
    for (auto _ : state) {
        // The order alternates, so that neither side always runs on a warmer machine.
        const bool engineFirst = engineRuns.size() % 2 == 0;
        // The number of finished pairs picks the order: pairs 0, 2 and 4 start with the engine, 1
        // and 3 with the program.
        const double e1 = engineFirst ? engineOnce() : 0;
        const double p = programOnce();
        const double e = engineFirst ? e1 : engineOnce();
        engineRuns.push_back(e);
        programRuns.push_back(p);
        ratios.push_back(p / e);
        state.SetIterationTime(p);
    }
}
BENCHMARK(BM_StartupPaired)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vuzevav-bench-XXXXXX"));
    ::chmod(QFile::encodeName(home.path()).constData(), 0755);
    // Set before any child is started, because QProcess passes this environment on; the run then
    // keeps out of the user's own home.
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    const QString registry = home.path() + QStringLiteral("/.config/Vantorel/registry.json");
    qputenv("VUZEVAV_REGISTRY_FILE", registry.toLocal8Bit());
    QCoreApplication app(argc, argv);
    {
        QTcpServer probe;
        // Ports are tried in blocks of four: if 41002 is taken, the next block starts at 41004.
        // Each listener closes at the end of its pass, which frees the port again.
        for (quint16 p = 41000; p < 60000 && basePort == 0; p += 4) {
            bool free = true;
            for (int i = 0; i < 4 && free; ++i) {
                QTcpServer s;
                free = s.listen(QHostAddress::LocalHost, quint16(p + i));
            }
            if (free) basePort = p;
        }
    }
    dataFolder = home.path() + QStringLiteral("/Data");
    writeRegistry(registry);
    // The first start creates the cluster: not measured.
    if (programOnce() < 0) {
        std::fprintf(stderr, "the control program did not start\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark filter can leave nothing run, and median needs at least one value.
    if (engineRuns.empty()) return 0;
    // The two ratios can differ. Program times 600, 700, 900 against engine times 500, 700, 600
    // give 700 / 600 = 1.17 for the medians, but 1.20 as the median of 1.2, 1.0 and 1.5.
    std::printf("\nstart to first \"count\": control program %.1f ms, engine alone %.1f ms (medians of %zu "
                "pairs); ratio of medians %.2f, median of paired ratios %.2f (target <= 1.3)\n",
                median(programRuns) * 1e3, median(engineRuns) * 1e3, engineRuns.size(),
                median(programRuns) / median(engineRuns), median(ratios));
    // The data folder holds the engine's account's cluster when run as root: remove its home.
    const QFileInfo link(dataFolder + QStringLiteral("/database"));
    // Removing the temporary home would delete only the link, so the folder that holds its target
    // is removed here, while the link can still be read.
    if (link.isSymLink()) QDir(QFileInfo(link.symLinkTarget()).absolutePath()).removeRecursively();
    return 0;
}
