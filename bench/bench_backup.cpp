// The control program's backup ("kCRB": MakeBackup) and restore extraction
// (BackupArchive::extract) on a real cluster of about 600 MB (pgbench scale 40), against the
// engine's own compressed tar backup (pg_basebackup -Ft -z) and its extraction (tar -xzf). Both
// sides in one run; each is timed 3 times and the medians and the sizes are printed at the end.
// bench/backup_before_after.sh runs this same file built from an earlier release too.
//
// VZ_BENCH_DATA: the data folder to use (kept between runs, so the cluster is filled once;
// default /tmp/vz-bench-backup/Data). VZ_BENCH_SCALE: pgbench scale (default 40).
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

QStringList connection() {
    QString user = qEnvironmentVariable("VZ_BENCH_USER");
    if (user.isEmpty()) user = QStringLiteral("vantorel");
    return {QStringLiteral("-h"),           db->info().socketFolder,   QStringLiteral("-p"),
            QStringLiteral("25431"),        QStringLiteral("-U"), user,
            QStringLiteral("--no-password")};
}

void fresh(const QString& path) {
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

void record(benchmark::State& state, const char* name, double secs, qint64 size) {
    state.SetIterationTime(secs);
    seconds[name].push_back(secs);
    sizes[name] = size;
    state.counters["MB"] = double(size) / 1e6;
}

void Backup(benchmark::State& state) {
    const QString archive = work + QStringLiteral("/out/backup.vbk");
    for (auto _ : state) {
        fresh(work + QStringLiteral("/out"));
        QString error;
        QElapsedTimer t;
        t.start();
        Work w(db->info(), nullptr);
        if (!MakeBackup(w, archive, error)) state.SkipWithError(error.toUtf8().constData());
        record(state, "backup (kCRB)", t.nsecsElapsed() / 1e9, treeSize(archive));
    }
}

void PgBasebackupTarGz(benchmark::State& state) {
    const QString out = work + QStringLiteral("/tgz");
    for (auto _ : state) {
        QDir(out).removeRecursively();
        QString error;
        QElapsedTimer t;
        t.start();
        const QStringList args = connection() + QStringList{QStringLiteral("-D"),  out,
                                                            QStringLiteral("-Ft"), QStringLiteral("-z"),
                                                            QStringLiteral("-X"),  QStringLiteral("fetch"),
                                                            QStringLiteral("-c"),  QStringLiteral("fast")};
        if (!RunTool(db->info(), db->info().tool("pg_basebackup"), args, 3600000, error))
            state.SkipWithError(error.toUtf8().constData());
        record(state, "pg_basebackup -Ft -z", t.nsecsElapsed() / 1e9, treeSize(out));
    }
}

void RestoreExtract(benchmark::State& state) {
    const QString archive = work + QStringLiteral("/out/backup.vbk");
    for (auto _ : state) {
        fresh(work + QStringLiteral("/restored"));
        QString error;
        QElapsedTimer t;
        t.start();
        if (!BackupArchive::extract(archive, work + QStringLiteral("/restored"), error))
            state.SkipWithError(error.toUtf8().constData());
        record(state, "restore extract", t.nsecsElapsed() / 1e9,
               treeSize(work + QStringLiteral("/restored")));
    }
}

void TarXzf(benchmark::State& state) {
    for (auto _ : state) {
        fresh(work + QStringLiteral("/untarred"));
        QElapsedTimer t;
        t.start();
        QProcess tar;
        tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), work + QStringLiteral("/tgz/base.tar.gz"),
                                          QStringLiteral("-C"), work + QStringLiteral("/untarred")});
        if (!tar.waitForFinished(3600000) || tar.exitCode() != 0) state.SkipWithError("tar -xzf failed");
        record(state, "tar -xzf", t.nsecsElapsed() / 1e9, treeSize(work + QStringLiteral("/untarred")));
    }
}

BENCHMARK(Backup)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PgBasebackupTarGz)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RestoreExtract)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TarXzf)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    settings.port = 25431;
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
        if (!RunTool(database.info(), database.info().tool("pgbench"),
                              connection().mid(0, 6) + QStringList{QStringLiteral("-i"), QStringLiteral("-q"),
                                                                   QStringLiteral("-s"), scale,
                                                                   QStringLiteral("postgres")},
                              3600000, error)) {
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
    std::printf("\n%-24s %12s %12s\n", "median of 3", "seconds", "MB");
    for (auto& [name, v] : seconds) {
        std::sort(v.begin(), v.end());
        std::printf("%-24s %12.2f %12.1f\n", name.c_str(), v[v.size() / 2], sizes[name] / 1e6);
    }
    database.stop();
    QDir(work).removeRecursively();
    return 0;
}
