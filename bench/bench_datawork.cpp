// The control program's export ("kDMP"), import ("kLOA") and re-index ("kRIX"), sent to the real
// control program as its monitor would, on a cluster of about 600 MB (pgbench scale 40, filled by
// a client over TCP into its own database), against the engine's own tools on the same cluster:
// pg_dump -Fc of each database, pg_restore of each dump into a fresh database, and REINDEX
// DATABASE of each database. Both sides in one run, one right after the other, taking turns at
// going first; the medians and the median of the pairs' ratios are printed at the end. Run as
//   bench_datawork --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// VZ_BENCH_DATA: the server's data folder (kept between runs, so the cluster is filled once;
// default /tmp/vz-bench-datawork/Data). VZ_BENCH_SCALE: pgbench scale (default 40).
// VZ_BENCH_PORT: the server's base port (default 25450). VZ_BENCH_VCONTROL: the control program
// (default the one built beside this benchmark).
#include "platform/Registry.h"
#include "server/Frame.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <map>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <vector>

namespace {

const QString kId = QStringLiteral("BNCH");
const QString kOwner = QStringLiteral("postgres"); // the cluster's owner
constexpr int kWorkTimeoutMs = 3600 * 1000;

QString data, work, engineFolder, socketFolder;
int enginePort = 0;
QProcess* program = nullptr;
QTcpSocket* monitor = nullptr;
std::map<std::string, std::vector<double>> seconds;
std::map<std::string, std::vector<double>> ratios;

int basePort() {
    const int p = qEnvironmentVariableIntValue("VZ_BENCH_PORT");
    return p > 0 ? p : 25450;
}

QString serverLog() {
    QFile f(data + QStringLiteral("/Logs/Vantorel_Server_Log.txt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs an engine tool as the cluster's owner over the private socket; "" or why it failed.
QString tool(const QString& name, const QStringList& args, const QString& password = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!password.isEmpty()) env.insert(QStringLiteral("PGPASSWORD"), password);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(engineFolder + QLatin1Char('/') + name, args);
    if (!p.waitForStarted() || !p.waitForFinished(kWorkTimeoutMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0)
        return name + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    return {};
}

QStringList asOwner(const QString& database = {}) {
    QStringList args = {QStringLiteral("-h"),           socketFolder,         QStringLiteral("-p"),
                        QString::number(enginePort),    QStringLiteral("-U"), kOwner,
                        QStringLiteral("--no-password")};
    if (!database.isEmpty()) args << QStringLiteral("-d") << database;
    return args;
}

QString sql(const QString& database, const QString& statement) {
    return tool(QStringLiteral("psql"),
                asOwner(database) + QStringList{QStringLiteral("-X"), QStringLiteral("-q"),
                                                QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                                QStringLiteral("-c"), statement});
}

// The databases a side works on: every one that takes connections (as the program's re-index
// takes them), or those that are no template either (as its export takes them).
QStringList databases(bool templates = false) {
    QProcess p;
    p.start(engineFolder + QStringLiteral("/psql"),
            asOwner(QStringLiteral("template1")) +
                QStringList{
                    QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-c"),
                    QStringLiteral("SELECT datname FROM pg_database WHERE datallowconn%1 ORDER BY datname")
                        .arg(templates ? QString() : QStringLiteral(" AND NOT datistemplate"))});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// How many databases an import replaced and has not dropped yet.
int replacedLeft() {
    QProcess p;
    p.start(engineFolder + QStringLiteral("/psql"),
            asOwner(QStringLiteral("template1")) +
                QStringList{QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-c"),
                            QStringLiteral(
                                "SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_old\\_%'")});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toInt();
}

// Sends a command to the program and waits for the line that tells its end; the seconds it took,
// or -1 with error.
double command(const QByteArray& keyword, const QString& done, const QString& failed, QString& error) {
    const int doneBefore = int(serverLog().count(done)), failedBefore = int(serverLog().count(failed));
    QElapsedTimer t;
    t.start();
    monitor->write(VVuzevav::EncodeFrame(keyword, {}));
    monitor->flush();
    while (t.elapsed() < kWorkTimeoutMs) {
        // Whatever the program sends meanwhile (user lists) is read and dropped.
        monitor->waitForReadyRead(10);
        monitor->readAll();
        const QString log = serverLog();
        if (log.count(done) > doneBefore) return t.nsecsElapsed() / 1e9;
        if (log.count(failed) > failedBefore) {
            error = log.mid(log.lastIndexOf(failed)).section(QLatin1Char('\n'), 0, 0);
            return -1;
        }
    }
    error = QString::fromLatin1(keyword) + QStringLiteral(" did not end");
    return -1;
}

double ourExport(QString& error) {
    return command("kDMP", QStringLiteral("Database exported"), QStringLiteral("Export failed"), error);
}

// Until the program says the data is imported. The databases it replaced are dropped after that
// (each drop writes a checkpoint): that is waited for before the other side runs, and kept apart.
double ourImport(QString& error) {
    const double secs =
        command("kLOA", QStringLiteral("Database imported"), QStringLiteral("Import failed"), error);
    QElapsedTimer t;
    t.start();
    while (secs >= 0 && replacedLeft() > 0 && t.elapsed() < kWorkTimeoutMs)
        QThread::msleep(20);
    if (secs >= 0)
        seconds["import (kLOA), then the replaced dropped"].push_back(secs + t.nsecsElapsed() / 1e9);
    return secs;
}

double ourReindex(QString& error) {
    return command("kRIX", QStringLiteral("Re-index finished"), QStringLiteral("Re-index failed"), error);
}

double timed(const std::function<QString()>& f, QString& error) {
    QElapsedTimer t;
    t.start();
    error = f();
    return error.isEmpty() ? t.nsecsElapsed() / 1e9 : -1;
}

double theirDump(QString& error) {
    QDir(work + QStringLiteral("/dumps")).removeRecursively();
    QDir().mkpath(work + QStringLiteral("/dumps"));
    const QStringList names = databases();
    return timed(
        [&] {
            for (const QString& name : names) {
                const QString why =
                    tool(QStringLiteral("pg_dump"),
                         asOwner(name) + QStringList{QStringLiteral("-Fc"), QStringLiteral("-f"),
                                                     work + QStringLiteral("/dumps/") + name});
                if (!why.isEmpty()) return why;
            }
            return QString();
        },
        error);
}

double theirRestore(QString& error) {
    const QStringList names = QDir(work + QStringLiteral("/dumps")).entryList(QDir::Files);
    auto fresh = [](const QString& name) { return QStringLiteral("fresh_") + name; };
    for (const QString& name : names)
        sql(QStringLiteral("template1"), QStringLiteral("DROP DATABASE IF EXISTS %1").arg(fresh(name)));
    const double secs = timed(
        [&] {
            for (const QString& name : names) {
                QString why = sql(QStringLiteral("template1"),
                                  QStringLiteral("CREATE DATABASE %1 TEMPLATE template0").arg(fresh(name)));
                if (why.isEmpty())
                    why = tool(QStringLiteral("pg_restore"),
                               asOwner(fresh(name)) + QStringList{work + QStringLiteral("/dumps/") + name});
                if (!why.isEmpty()) return why;
            }
            return QString();
        },
        error);
    for (const QString& name : names)
        sql(QStringLiteral("template1"), QStringLiteral("DROP DATABASE IF EXISTS %1").arg(fresh(name)));
    return secs;
}

double theirReindex(QString& error) {
    const QStringList names = databases(true);
    return timed(
        [&] {
            for (const QString& name : names) {
                const QString why = sql(name, QStringLiteral("REINDEX DATABASE \"%1\"").arg(name));
                if (!why.isEmpty()) return why;
            }
            return QString();
        },
        error);
}

using Side = double (*)(QString&);

// Each repetition runs both sides one right after the other, taking turns at going first, so that
// a machine busy with other work weighs on both alike; the ratio of each pair is kept too.
void pair(benchmark::State& state, const char* pairName, const char* ourName, Side ours,
          const char* theirName, Side theirs) {
    static std::map<std::string, int> rounds;
    for (auto _ : state) {
        const bool oursFirst = rounds[pairName]++ % 2 == 0;
        double secs[2] = {0, 0};
        QString error;
        for (int i = 0; i < 2 && error.isEmpty(); ++i) {
            const int side = (i == 0) == oursFirst ? 0 : 1;
            secs[side] = (side == 0 ? ours : theirs)(error);
        }
        if (!error.isEmpty()) {
            state.SkipWithError(error.toUtf8().constData());
            break;
        }
        state.SetIterationTime(secs[0]);
        seconds[ourName].push_back(secs[0]);
        seconds[theirName].push_back(secs[1]);
        ratios[pairName].push_back(secs[0] / secs[1]);
        state.counters["theirs_s"] = secs[1];
        state.counters["ratio"] = secs[0] / secs[1];
    }
}

void Export(benchmark::State& state) {
    pair(state, "export: kDMP / pg_dump -Fc", "export (kDMP)", ourExport, "pg_dump -Fc", theirDump);
}

void Import(benchmark::State& state) {
    pair(state, "import: kLOA / pg_restore", "import (kLOA)", ourImport, "pg_restore", theirRestore);
}

void Reindex(benchmark::State& state) {
    pair(state, "re-index: kRIX / REINDEX DATABASE", "re-index (kRIX)", ourReindex, "REINDEX DATABASE",
         theirReindex);
}

BENCHMARK(Export)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reindex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Starts the control program as its monitor does and waits until it is connected and runs.
bool launch(QTcpServer& listener, QString& error) {
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations\\") + kId;
    platform::Registry::setValue(key, QString(), kId);
    platform::Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Benchmark"));
    platform::Registry::setValue(key, QStringLiteral("BasePort"), qint64(basePort()));
    platform::Registry::setValue(key, QStringLiteral("DataPath"), data);
    platform::Registry::setValue(key, QStringLiteral("AutoStart"), QStringLiteral("False"));
    if (!listener.listen(QHostAddress::LocalHost, quint16(basePort() + 2))) {
        error = QStringLiteral("port %1 is taken").arg(basePort() + 2);
        return false;
    }
    QString path = qEnvironmentVariable("VZ_BENCH_VCONTROL");
    if (path.isEmpty())
        path = QCoreApplication::applicationDirPath() +
               QStringLiteral("/../bin/Components/VControl/VControl.exe");
    program = new QProcess;
    program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program->setStandardOutputFile(QProcess::nullDevice());
    program->start(path, {kId, QStringLiteral("8080200")});
    if (!program->waitForStarted(10000) || !listener.waitForNewConnection(600000)) {
        error = QStringLiteral("the control program did not connect: ") + serverLog().right(2000);
        return false;
    }
    monitor = listener.nextPendingConnection();
    // The engine's socket folder and port, from its process file.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 600000 && !serverLog().contains(QStringLiteral("Listening on 127.0.0.1")))
        QThread::msleep(50);
    QFile pid(data + QStringLiteral("/database/postmaster.pid"));
    if (!pid.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the engine does not run");
        return false;
    }
    const QList<QByteArray> lines = pid.readAll().split('\n');
    enginePort = lines.value(3).trimmed().toInt();
    socketFolder = QString::fromUtf8(lines.value(4).trimmed());
    return enginePort > 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    data = qEnvironmentVariable("VZ_BENCH_DATA");
    if (data.isEmpty()) data = QStringLiteral("/tmp/vz-bench-datawork/Data");
    const QString root = QFileInfo(data).absolutePath();
    if (qEnvironmentVariableIsEmpty("VUZEVAV_REGISTRY_FILE"))
        qputenv("VUZEVAV_REGISTRY_FILE", (root + QStringLiteral("/registry.json")).toLocal8Bit());
    work = root + QStringLiteral("/work-") + QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(data);
    QDir().mkpath(work);
    engineFolder = QStringLiteral("/usr/lib/postgresql/15/bin");
    for (int v = 30; v >= 15; --v)
        if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_dump").arg(v))) {
            engineFolder = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
            break;
        }
    QTcpServer listener;
    QString error;
    if (!launch(listener, error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        if (program) program->kill();
        return 1;
    }
    // Filled once, as a client would: pgbench over TCP as the initial account, in its database.
    const QString marker = data + QStringLiteral("/Logs/pgbench-filled");
    if (!QFileInfo::exists(marker)) {
        const QString scale = qEnvironmentVariable("VZ_BENCH_SCALE", QStringLiteral("40"));
        std::fprintf(stderr, "filling the database (pgbench -i -s %s)...\n", qPrintable(scale));
        error = tool(QStringLiteral("pgbench"),
                     {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                      QString::number(basePort()), QStringLiteral("-U"), QStringLiteral("vantorel"),
                      QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-s"), scale,
                      QStringLiteral("vantorel")},
                     QStringLiteral("ruvik"));
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            program->kill();
            return 1;
        }
        QFile f(marker);
        f.open(QIODevice::WriteOnly);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-28s %8s\n", "median", "seconds");
    for (auto& [name, v] : seconds) {
        std::sort(v.begin(), v.end());
        std::printf("%-28s %8.2f\n", name.c_str(), v[v.size() / 2]);
    }
    for (auto& [name, v] : ratios) {
        std::sort(v.begin(), v.end());
        std::printf("ratio %s: %.2f (median of %zu pairs)\n", name.c_str(), v[v.size() / 2], v.size());
    }
    monitor->write(VVuzevav::EncodeFrame("kQIT", {}));
    monitor->flush();
    program->waitForFinished(120000);
    QDir(work).removeRecursively();
    return 0;
}
