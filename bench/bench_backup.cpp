// The control program's backup ("kCRB": MakeBackup) and restore extraction
// (BackupArchive::extract) on a real cluster of about 600 MB (pgbench scale 40), against the
// engine's own compressed tar backup with zstd on the client side (pg_basebackup -Ft
// --compress=client-zstd, the same compressor at the same level) and the extraction of that tar
// (tar --zstd -xf). Both sides in one run, in 3 pairs (one side right after the other, taking
// turns at going first); the medians, the sizes and the median of the pairs' ratios are printed at
// the end. bench/backup_before_after.sh runs this same file built from an earlier release too.
//
// VZ_BENCH_DATA: the data folder to use (kept between runs, so the cluster is filled once;
// default /tmp/vz-bench-backup/Data). VZ_BENCH_SCALE: pgbench scale (default 40).
// VZ_BENCH_PORT: the engine's port (default 25431). VZ_BENCH_USER: the role that runs
// pg_basebackup and pgbench (default postgres, the cluster's owner).
#include "vcontrol/BackupArchive.h"
#include "vcontrol/DataWork.h"
#include "vcontrol/Engine.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <vector>

using namespace VControl;

namespace {

Engine* db = nullptr;
QString work;
std::map<std::string, std::vector<double>> seconds;
std::map<std::string, qint64> sizes;
std::map<std::string, std::vector<double>> ratios;

qint64 treeSize(const QString& path) {
    if (QFileInfo(path).isFile()) return QFileInfo(path).size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

int port() {
    const int p = qEnvironmentVariableIntValue("VZ_BENCH_PORT");
    return p > 0 ? p : 25431;
}

QStringList connection() {
    QString user = qEnvironmentVariable("VZ_BENCH_USER");
    if (user.isEmpty()) user = QStringLiteral("postgres"); // the cluster's owner: it may stream backups
    return {QStringLiteral("-h"),           db->info().socketFolder, QStringLiteral("-p"),
            QString::number(port()),        QStringLiteral("-U"),    user,
            QStringLiteral("--no-password")};
}

void fresh(const QString& path) {
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

// One run of each side; both answer their seconds and the size they made.
double ourBackup(qint64& size, QString& error) {
    const QString archive = work + QStringLiteral("/out/backup.vbk");
    fresh(work + QStringLiteral("/out"));
    QElapsedTimer t;
    t.start();
    Work w(db->info(), nullptr);
    const bool ok = MakeBackup(w, archive, error);
    const double secs = t.nsecsElapsed() / 1e9;
    size = treeSize(archive);
    return ok ? secs : -1;
}

double theirBackup(qint64& size, QString& error) {
    const QString out = work + QStringLiteral("/tzst");
    QDir(out).removeRecursively();
    QElapsedTimer t;
    t.start();
    const QStringList args =
        connection() + QStringList{QStringLiteral("-D"),  out,
                                   QStringLiteral("-Ft"), QStringLiteral("--compress=client-zstd"),
                                   QStringLiteral("-X"),  QStringLiteral("fetch"),
                                   QStringLiteral("-c"),  QStringLiteral("fast")};
    const bool ok = RunTool(db->info(), db->info().tool("pg_basebackup"), args, 3600000, error);
    const double secs = t.nsecsElapsed() / 1e9;
    size = treeSize(out);
    return ok ? secs : -1;
}

double ourExtract(qint64& size, QString& error) {
    const QString out = work + QStringLiteral("/restored");
    fresh(out);
    QElapsedTimer t;
    t.start();
    const bool ok = BackupArchive::extract(work + QStringLiteral("/out/backup.vbk"), out, error);
    const double secs = t.nsecsElapsed() / 1e9;
    size = treeSize(out);
    return ok ? secs : -1;
}

double theirExtract(qint64& size, QString& error) {
    const QString out = work + QStringLiteral("/untarred");
    fresh(out);
    QElapsedTimer t;
    t.start();
    QProcess tar;
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("--zstd"), QStringLiteral("-xf"), work + QStringLiteral("/tzst/base.tar.zst"),
               QStringLiteral("-C"), out});
    const bool ok =
        tar.waitForFinished(3600000) && tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
    const double secs = t.nsecsElapsed() / 1e9;
    if (!ok) error = QStringLiteral("tar --zstd -xf failed");
    size = treeSize(out);
    return ok ? secs : -1;
}

using Side = double (*)(qint64&, QString&);

// Each repetition runs both sides one right after the other, taking turns at going first, so that
// a machine busy with other work weighs on both alike; the ratio of each pair is kept too.
void pair(benchmark::State& state, const char* pairName, const char* ourName, Side ours,
          const char* theirName, Side theirs) {
    static int round = 0;
    for (auto _ : state) {
        const bool oursFirst = round++ % 2 == 0;
        double secs[2] = {0, 0};
        qint64 size[2] = {0, 0};
        QString error;
        for (int i = 0; i < 2 && error.isEmpty(); ++i) {
            const int side = (i == 0) == oursFirst ? 0 : 1;
            secs[side] = (side == 0 ? ours : theirs)(size[side], error);
        }
        if (!error.isEmpty()) {
            state.SkipWithError(error.toUtf8().constData());
            break;
        }
        state.SetIterationTime(secs[0]);
        seconds[ourName].push_back(secs[0]);
        seconds[theirName].push_back(secs[1]);
        sizes[ourName] = size[0];
        sizes[theirName] = size[1];
        ratios[pairName].push_back(secs[0] / secs[1]);
        state.counters["ratio"] = secs[0] / secs[1];
        state.counters["MB"] = double(size[0]) / 1e6;
    }
}

void Backup(benchmark::State& state) {
    pair(state, "backup: kCRB / pg_basebackup client-zstd", "backup (kCRB)", ourBackup,
         "pg_basebackup client-zstd", theirBackup);
}

void RestoreExtract(benchmark::State& state) {
    pair(state, "extract: ours / tar --zstd -xf", "restore extract", ourExtract, "tar --zstd -xf",
         theirExtract);
}

BENCHMARK(Backup)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RestoreExtract)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString data = qEnvironmentVariable("VZ_BENCH_DATA");
    if (data.isEmpty()) data = QStringLiteral("/tmp/vz-bench-backup/Data");
    work = QFileInfo(data).absolutePath() + QStringLiteral("/work-") +
           QString::number(QCoreApplication::applicationPid());
    QDir().mkpath(data + QStringLiteral("/Logs"));
    QDir().mkpath(work);
    DatabaseSettings settings;
    settings.dataFolder = data;
    settings.logsFolder = data + QStringLiteral("/Logs");
    settings.port = port();
    Engine database(settings);
    db = &database;
    QString error;
    if (!database.prepare(error) || !database.start(error)) {
        std::fprintf(stderr, "the database could not be started: %s\n", qPrintable(error));
        return 1;
    }
    // Filled once: pgbench's tables at the chosen scale.
    const QString marker = data + QStringLiteral("/Logs/pgbench-filled");
    if (!QFileInfo::exists(marker)) {
        const QString scale = qEnvironmentVariable("VZ_BENCH_SCALE", QStringLiteral("40"));
        std::fprintf(stderr, "filling the database (pgbench -i -s %s)...\n", qPrintable(scale));
        // Filled as a client would: in "public", not with the program's own pinned session.
        QProcess fill;
        fill.setProgram(database.info().tool("pgbench"));
        fill.setArguments(connection().mid(0, 6) + QStringList{QStringLiteral("-i"), QStringLiteral("-q"),
                                                               QStringLiteral("-s"), scale,
                                                               QStringLiteral("postgres")});
        fill.setStandardInputFile(QProcess::nullDevice());
        fill.setProcessChannelMode(QProcess::MergedChannels);
        if (!RunToolProcess(database.info(), fill, 3600000, error)) {
            std::fprintf(stderr, "pgbench failed: %s\n", qPrintable(error));
            return 1;
        }
        QFile f(marker);
        f.open(QIODevice::WriteOnly);
    }
    std::printf("cluster: %.0f MB\n", treeSize(database.info().clusterFolder) / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-28s %8s %10s\n", "median of 3", "seconds", "MB");
    for (auto& [name, v] : seconds) {
        std::sort(v.begin(), v.end());
        std::printf("%-28s %8.2f %10.1f\n", name.c_str(), v[v.size() / 2], sizes[name] / 1e6);
    }
    for (auto& [name, v] : ratios) {
        std::sort(v.begin(), v.end());
        std::printf("ratio %s: %.2f (median of the pairs)\n", name.c_str(), v[v.size() / 2]);
    }
    database.stop();
    QDir(work).removeRecursively();
    return 0;
}
