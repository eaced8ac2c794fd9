// The control program's export ("kDMP"), import ("kLOA") and re-index ("kRIX"), sent to the real
// control program as its monitor would, against the engine's own tools on the same cluster:
// pg_dump -Fc of each database, pg_restore of each dump into a fresh database, and REINDEX
// DATABASE of each database. Both sides in one run, one right after the other, taking turns at
// going first; the medians and the median of the pairs' ratios are printed at the end. Two servers:
// - a cluster of about 600 MB (pgbench scale 40, filled by a client over TCP into its own
//   database): Export, Import, Reindex;
// - a cluster whose database "alternating" holds aggregates of two owners that take turns by name
//   (the dump lists them so), each owner's with a state function of its own: ImportAlternating.
//   The import must stay within twice pg_restore's time and five seconds.
// Run as
//   bench_datawork --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// VZ_BENCH_DATA: the first server's data folder (kept between runs, so the cluster is filled once;
// default /tmp/vz-bench-datawork/Data; the second server's is "Alternating/Data" beside its
// parent). VZ_BENCH_SCALE: pgbench scale (default 40). VZ_BENCH_OBJECTS: the aggregates of the
// second (default 2000; its data folder is named after the number). VZ_BENCH_PORT: the first
// server's base port (default 25450; the second's is 10 above). VZ_BENCH_VCONTROL: the control
// program (default the one built beside this benchmark).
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

const QString kOwner = QStringLiteral("postgres");       // the cluster's owner
const QString kClientPassword = QStringLiteral("ruvik"); // the initial account's, "vantorel"
const QString kBobPassword = QStringLiteral("bench");
constexpr int kWorkTimeoutMs = 3600 * 1000;

// One server run by the control program, started as its monitor starts it.
struct Server {
    QString id, data, work; // work: the engine's tools' dumps of it
    int basePort = 0;
    QProcess* program = nullptr;
    QTcpServer listener;
    QTcpSocket* monitor = nullptr;
    int enginePort = 0;
    QString socketFolder;
    bool launched = false;
    bool dumped = false; // both sides' dumps of it are there (the imports read them)
    QString failed;      // why it could not be launched or filled
};

QString root, engineFolder;
Server pgbenchServer, alternatingServer;
Server* current = nullptr; // the one the sides work on
std::map<std::string, std::vector<double>> seconds;
std::map<std::string, std::vector<double>> ratios;

int basePort() {
    const int p = qEnvironmentVariableIntValue("VZ_BENCH_PORT");
    return p > 0 ? p : 25450;
}

int alternatingObjects() {
    const int n = qEnvironmentVariableIntValue("VZ_BENCH_OBJECTS");
    return n > 0 ? n : 2000;
}

QString serverLog() {
    QFile f(current->data + QStringLiteral("/Logs/Vantorel_Server_Log.txt"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Runs an engine tool; "" or why it failed.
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

// As the cluster's owner over the private socket.
QStringList asOwner(const QString& database = {}) {
    QStringList args = {QStringLiteral("-h"),           current->socketFolder,
                        QStringLiteral("-p"),           QString::number(current->enginePort),
                        QStringLiteral("-U"),           kOwner,
                        QStringLiteral("--no-password")};
    if (!database.isEmpty()) args << QStringLiteral("-d") << database;
    return args;
}

// As a client over TCP.
QStringList asClient(const QString& role, const QString& database) {
    return {QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
            QStringLiteral("-p"), QString::number(current->basePort),
            QStringLiteral("-U"), role,
            QStringLiteral("-d"), database};
}

QStringList psqlArgs(const QString& statement) {
    return {QStringLiteral("-X"), QStringLiteral("-q"),
            QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
            QStringLiteral("-c"), statement};
}

QString sql(const QString& database, const QString& statement) {
    return tool(QStringLiteral("psql"), asOwner(database) + psqlArgs(statement));
}

// One value the cluster's owner reads.
QString value(const QString& database, const QString& statement) {
    QProcess p;
    p.start(engineFolder + QStringLiteral("/psql"),
            asOwner(database) +
                QStringList{QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-c"), statement});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The databases a side works on: every one that takes connections (as the program's re-index
// takes them), or those that are no template either (as its export takes them).
QStringList databases(bool templates = false) {
    return value(QStringLiteral("template1"),
                 QStringLiteral("SELECT datname FROM pg_database WHERE datallowconn%1 ORDER BY datname")
                     .arg(templates ? QString() : QStringLiteral(" AND NOT datistemplate")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// How many databases an import replaced and has not dropped yet.
int replacedLeft() {
    return value(QStringLiteral("template1"),
                 QStringLiteral("SELECT count(*) FROM pg_database WHERE datname LIKE 'vantorel\\_old\\_%'"))
        .toInt();
}

// Sends a command to the program and waits for the line that tells its end; the seconds it took,
// or -1 with error.
double command(const QByteArray& keyword, const QString& done, const QString& failed, QString& error) {
    const int doneBefore = int(serverLog().count(done)), failedBefore = int(serverLog().count(failed));
    QElapsedTimer t;
    t.start();
    QTcpSocket* monitor = current->monitor;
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
        seconds[current == &pgbenchServer ? "import (kLOA), then the replaced dropped"
                                          : "alternating: kLOA, then the replaced dropped"]
            .push_back(secs + t.nsecsElapsed() / 1e9);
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
    const QString dumps = current->work + QStringLiteral("/dumps");
    QDir(dumps).removeRecursively();
    QDir().mkpath(dumps);
    const QStringList names = databases();
    return timed(
        [&] {
            for (const QString& name : names) {
                const QString why =
                    tool(QStringLiteral("pg_dump"),
                         asOwner(name) + QStringList{QStringLiteral("-Fc"), QStringLiteral("-f"),
                                                     dumps + QLatin1Char('/') + name});
                if (!why.isEmpty()) return why;
            }
            return QString();
        },
        error);
}

double theirRestore(QString& error) {
    const QString dumps = current->work + QStringLiteral("/dumps");
    const QStringList names = QDir(dumps).entryList(QDir::Files);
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
                               asOwner(fresh(name)) + QStringList{dumps + QLatin1Char('/') + name});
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

// Starts the control program as its monitor does and waits until it is connected and runs.
bool launch(Server& s, QString& error) {
    const QString key = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vantorel\\Configurations\\") + s.id;
    platform::Registry::setValue(key, QString(), s.id);
    platform::Registry::setValue(key, QStringLiteral("Name"), QStringLiteral("Benchmark ") + s.id);
    platform::Registry::setValue(key, QStringLiteral("BasePort"), qint64(s.basePort));
    platform::Registry::setValue(key, QStringLiteral("DataPath"), s.data);
    platform::Registry::setValue(key, QStringLiteral("AutoStart"), QStringLiteral("False"));
    QDir().mkpath(s.data);
    QDir().mkpath(s.work);
    if (!s.listener.listen(QHostAddress::LocalHost, quint16(s.basePort + 2))) {
        error = QStringLiteral("port %1 is taken").arg(s.basePort + 2);
        return false;
    }
    QString path = qEnvironmentVariable("VZ_BENCH_VCONTROL");
    if (path.isEmpty())
        path = QCoreApplication::applicationDirPath() +
               QStringLiteral("/../bin/Components/VControl/VControl.exe");
    s.program = new QProcess;
    s.program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    s.program->setStandardOutputFile(QProcess::nullDevice());
    s.program->start(path, {s.id, QStringLiteral("8080200")});
    if (!s.program->waitForStarted(10000) || !s.listener.waitForNewConnection(600000)) {
        error = QStringLiteral("the control program did not connect: ") + serverLog().right(2000);
        return false;
    }
    s.monitor = s.listener.nextPendingConnection();
    // The engine's socket folder and port, from its process file.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 600000 && !serverLog().contains(QStringLiteral("Listening on 127.0.0.1")))
        QThread::msleep(50);
    QFile pid(s.data + QStringLiteral("/database/postmaster.pid"));
    if (!pid.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("the engine does not run");
        return false;
    }
    const QList<QByteArray> lines = pid.readAll().split('\n');
    s.enginePort = lines.value(3).trimmed().toInt();
    s.socketFolder = QString::fromUtf8(lines.value(4).trimmed());
    return s.enginePort > 0;
}

// Filled once, as a client would: pgbench over TCP as the initial account, in its database.
QString fillPgbench() {
    const QString scale = qEnvironmentVariable("VZ_BENCH_SCALE", QStringLiteral("40"));
    std::fprintf(stderr, "filling the database (pgbench -i -s %s)...\n", qPrintable(scale));
    return tool(QStringLiteral("pgbench"),
                asClient(QStringLiteral("vantorel"), QStringLiteral("vantorel")) +
                    QStringList{QStringLiteral("-i"), QStringLiteral("-q"), QStringLiteral("-s"), scale},
                kClientPassword);
}

// Filled once: "bob" and the initial account each make their state function and every other
// aggregate of "alternating" (vantorel's database), by names that take turns.
QString fillAlternating() {
    const int n = alternatingObjects();
    std::fprintf(stderr, "making %d aggregates of two owners...\n", n);
    QString why = sql(QStringLiteral("template1"),
                      QStringLiteral("CREATE ROLE bob LOGIN PASSWORD '%1'").arg(kBobPassword));
    if (why.isEmpty())
        why = tool(QStringLiteral("psql"),
                   asClient(QStringLiteral("vantorel"), QStringLiteral("vantorel")) +
                       psqlArgs(QStringLiteral("CREATE DATABASE alternating")),
                   kClientPassword);
    if (why.isEmpty())
        why = tool(QStringLiteral("psql"),
                   asClient(QStringLiteral("vantorel"), QStringLiteral("alternating")) +
                       psqlArgs(QStringLiteral("GRANT CREATE ON SCHEMA public TO bob")),
                   kClientPassword);
    const QStringList owners = {QStringLiteral("vantorel"), QStringLiteral("bob")};
    for (int o = 0; o < 2 && why.isEmpty(); ++o) {
        QString script = QStringLiteral("CREATE FUNCTION public.%1_step(integer, integer) RETURNS integer "
                                        "LANGUAGE sql IMMUTABLE AS 'SELECT $1 + $2';\n")
                             .arg(owners[o]);
        for (int i = o; i < n; i += 2)
            script += QStringLiteral("CREATE AGGREGATE public.agg_%1(integer) (sfunc = public.%2_step, "
                                     "stype = integer, initcond = '0');\n")
                          .arg(i, 5, 10, QLatin1Char('0'))
                          .arg(owners[o]);
        const QString file = current->work + QStringLiteral("/fill.sql");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(script.toUtf8()) < 0)
            return QStringLiteral("no fill.sql");
        f.close();
        why = tool(QStringLiteral("psql"),
                   asClient(owners[o], QStringLiteral("alternating")) +
                       QStringList{QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                                   QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-1"),
                                   QStringLiteral("-f"), file},
                   o == 0 ? kClientPassword : kBobPassword);
    }
    return why;
}

// The server the next benchmark works on, launched and filled on first use.
bool use(Server& s, QString (*fill)(), QString& error) {
    current = &s;
    if (!s.launched) {
        s.launched = true;
        if (!launch(s, s.failed)) {
            error = s.failed;
            return false;
        }
        const QString marker = s.data + QStringLiteral("/Logs/bench-filled");
        if (!QFileInfo::exists(marker)) {
            s.failed = fill();
            if (s.failed.isEmpty()) {
                QFile f(marker);
                f.open(QIODevice::WriteOnly);
            }
        }
    }
    error = s.failed;
    return error.isEmpty();
}

// Both sides' dumps, made once when no export ran before (not timed).
bool dumped(QString& error) {
    if (current->dumped) return true;
    current->dumped = ourExport(error) >= 0 && theirDump(error) >= 0;
    return current->dumped;
}

using Side = double (*)(QString&);

// Each repetition runs both sides one right after the other, taking turns at going first, so that
// a machine busy with other work weighs on both alike; the ratio of each pair is kept too.
void pair(benchmark::State& state, const char* pairName, const char* ourName, Side ours,
          const char* theirName, Side theirs, const std::function<QString()>& check = {}) {
    static std::map<std::string, int> rounds;
    for (auto _ : state) {
        const bool oursFirst = rounds[pairName]++ % 2 == 0;
        double secs[2] = {0, 0};
        QString error;
        for (int i = 0; i < 2 && error.isEmpty(); ++i) {
            const int side = (i == 0) == oursFirst ? 0 : 1;
            secs[side] = (side == 0 ? ours : theirs)(error);
        }
        if (error.isEmpty() && check) error = check();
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
    QString error;
    if (!use(pgbenchServer, fillPgbench, error)) return state.SkipWithError(error.toUtf8().constData());
    pair(state, "export: kDMP / pg_dump -Fc", "export (kDMP)", ourExport, "pg_dump -Fc", theirDump);
    current->dumped = true;
}

void Import(benchmark::State& state) {
    QString error;
    if (!use(pgbenchServer, fillPgbench, error) || !dumped(error))
        return state.SkipWithError(error.toUtf8().constData());
    pair(state, "import: kLOA / pg_restore", "import (kLOA)", ourImport, "pg_restore", theirRestore);
}

void Reindex(benchmark::State& state) {
    QString error;
    if (!use(pgbenchServer, fillPgbench, error)) return state.SkipWithError(error.toUtf8().constData());
    pair(state, "re-index: kRIX / REINDEX DATABASE", "re-index (kRIX)", ourReindex, "REINDEX DATABASE",
         theirReindex);
}

// The import of the alternating aggregates; each owner's aggregates are still its own after it.
void ImportAlternating(benchmark::State& state) {
    QString error;
    if (!use(alternatingServer, fillAlternating, error) || !dumped(error))
        return state.SkipWithError(error.toUtf8().constData());
    pair(state, "alternating: kLOA / pg_restore", "alternating: kLOA", ourImport, "alternating: pg_restore",
         theirRestore, [] {
             const QString owned = value(
                 QStringLiteral("alternating"),
                 QStringLiteral(
                     "SELECT string_agg(o, ',' ORDER BY o) FROM (SELECT pg_get_userbyid(proowner) || '=' || "
                     "count(*) AS o FROM pg_proc WHERE proname LIKE 'agg\\_%' GROUP BY proowner) c"));
             const QString wanted = QStringLiteral("bob=%1,vantorel=%2")
                                        .arg(alternatingObjects() / 2)
                                        .arg(alternatingObjects() - alternatingObjects() / 2);
             return owned == wanted ? QString()
                                    : QStringLiteral("the aggregates' owners after the import: ") + owned;
         });
}

BENCHMARK(Export)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Import)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reindex)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ImportAlternating)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString data = qEnvironmentVariable("VZ_BENCH_DATA");
    if (data.isEmpty()) data = QStringLiteral("/tmp/vz-bench-datawork/Data");
    root = QFileInfo(data).absolutePath();
    if (qEnvironmentVariableIsEmpty("VUZEVAV_REGISTRY_FILE"))
        qputenv("VUZEVAV_REGISTRY_FILE", (root + QStringLiteral("/registry.json")).toLocal8Bit());
    const QString run = QString::number(QCoreApplication::applicationPid());
    pgbenchServer.id = QStringLiteral("BNCH");
    pgbenchServer.data = data;
    pgbenchServer.basePort = basePort();
    pgbenchServer.work = root + QStringLiteral("/work-") + run;
    alternatingServer.id = QStringLiteral("BNCA");
    alternatingServer.data = root + QStringLiteral("/Alternating-%1/Data").arg(alternatingObjects());
    alternatingServer.basePort = basePort() + 10;
    alternatingServer.work = root + QStringLiteral("/work-alternating-") + run;
    engineFolder = QStringLiteral("/usr/lib/postgresql/15/bin");
    for (int v = 30; v >= 15; --v)
        if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_dump").arg(v))) {
            engineFolder = QStringLiteral("/usr/lib/postgresql/%1/bin").arg(v);
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-44s %8s\n", "median", "seconds");
    for (auto& [name, v] : seconds)
        std::printf("%-44s %8.2f\n", name.c_str(), median(v));
    for (auto& [name, v] : ratios)
        std::printf("ratio %s: %.2f (median of %zu pairs)\n", name.c_str(), median(v), v.size());
    if (seconds.count("alternating: kLOA"))
        std::printf("alternating (%d aggregates): kLOA %.2f s, bound 2 x pg_restore + 5 s = %.2f s\n",
                    alternatingObjects(), median(seconds["alternating: kLOA"]),
                    2 * median(seconds["alternating: pg_restore"]) + 5);
    for (Server* s : {&pgbenchServer, &alternatingServer}) {
        if (!s->monitor) continue;
        s->monitor->write(VVuzevav::EncodeFrame("kQIT", {}));
        s->monitor->flush();
        s->program->waitForFinished(120000);
        QDir(s->work).removeRecursively();
    }
    return 0;
}
