#!/usr/bin/env bash
# Backup and restore before and after a change, in one run: builds bench/bench_backup.cpp from
# this tree and from an earlier commit (default 7e2c8d7, before the backup's parallel compression
# and its direct read of the engine's stream) in a scratch clone, then runs both on the same
# cluster (pgbench scale 40, filled on the first run). Each run also times pg_basebackup -Ft
# --compress=client-zstd and tar --zstd -xf on that cluster, in pairs with its own side, so both
# sides of each comparison come from one run.
#   bench/backup_before_after.sh [before-commit]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
before=${1:-7e2c8d7}
scratch=${VZ_BENCH_SCRATCH:-/tmp/vz-bench-backup}
mkdir -p "$scratch"
export VZ_BENCH_DATA="$scratch/Data"
export VUZEVAV_REGISTRY_FILE="$scratch/registry.json"

cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" -j3 --target bench_backup >/dev/null
if [ ! -d "$scratch/before" ]; then
    git clone -q "$top" "$scratch/before"
fi
git -C "$scratch/before" checkout -q "$before"
cp "$top/bench/bench_backup.cpp" "$scratch/before/bench/"
if [ -f "$scratch/before/src/vcontrol/Database.h" ]; then
    # Releases before the engine had a class of its own: the same calls through Database.
    sed -i \
        -e 's|#include "vcontrol/DataWork.h"|#include "vcontrol/Database.h"|' \
        -e '/#include "vcontrol\/Engine.h"/d' \
        -e 's|Engine\* db = nullptr;|Database* db = nullptr;|' \
        -e 's|Engine database(settings);|Database database(settings);|' \
        -e 's|db->info().socketFolder|db->socketFolder()|' \
        -e 's|Work w(db->info(), nullptr);||' \
        -e 's|MakeBackup(w, archive, error)|db->backupTo(archive, error)|' \
        -e 's|RunTool(db->info(), db->info().tool("pg_basebackup"),|db->runTool(db->engineFolder() + QStringLiteral("/pg_basebackup"),|' \
        -e 's|fill.setProgram(database.info().tool("pgbench"));|fill.setProgram(database.engineFolder() + QStringLiteral("/pgbench"));|' \
        -e 's|if (!RunToolProcess(database.info(), fill, 3600000, error)) {|fill.start(); if (!fill.waitForFinished(3600000) \|\| fill.exitCode() != 0) {|' \
        -e 's|treeSize(database.info().clusterFolder)|treeSize(QFileInfo(data + QStringLiteral("/database")).canonicalFilePath())|' \
        "$scratch/before/bench/bench_backup.cpp"
fi
cmake -S "$scratch/before" -B "$scratch/before/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$scratch/before/build" -j3 --target bench_backup >/dev/null

echo "== before ($before) =="
"$scratch/before/build/bench/bench_backup" 2>/dev/null | grep -E "^(cluster:|median|backup|pg_basebackup|restore|tar|ratio) "
echo "== after ($(git -C "$top" rev-parse --short HEAD)) =="
"$top/build/bench/bench_backup" 2>/dev/null | grep -E "^(cluster:|median|backup|pg_basebackup|restore|tar|ratio) "
