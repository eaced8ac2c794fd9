#!/usr/bin/env bash
# ./build.sh run   install what is missing, build, start the monitor
# ./build.sh test  install what is missing, build, run every test (plain, then ASan+UBSan)
# ./build.sh fuzz [target] [seconds]  build the libFuzzer targets with clang, run one or all
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
# Parallel build jobs: CMAKE_BUILD_PARALLEL_LEVEL when set, else one per core.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

packages=(build-essential cmake pkg-config qt6-base-dev libgl-dev nlohmann-json3-dev
          libgtest-dev libbenchmark-dev fonts-dejavu-core xvfb xauth postgresql libpq-dev libzstd-dev
          libssl-dev)

install_missing() {
    local missing=()
    local packages=("${packages[@]}" "$@")
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() { # dir, extra cmake args...: everything (tests, fuzz replays, benchmarks)
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

# What runs: the monitor, the control program and the pictures beside them.
run_targets=(vuzevav VControl pictures)

run_tests() { # dir
    (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

case "${1:-}" in
run)
    install_missing
    configure build
    cmake --build build -j "$jobs" --target "${run_targets[@]}"
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "No display found: starting the monitor under Xvfb (xvfb-run)."
        exec xvfb-run -a "$top/build/bin/vuzevav"
    fi
    exec "$top/build/bin/vuzevav"
    ;;
test)
    install_missing
    build build
    run_tests build
    echo "== Again with AddressSanitizer + UndefinedBehaviorSanitizer =="
    build build-asan -DVUZEVAV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests build-asan
    ;;
fuzz)
    # Each target runs for the given time (default 60 s) on a working corpus in build-fuzz/,
    # seeded from fuzz/corpus/<target>/; a finding stops with its reproducer in build-fuzz/.
    install_missing clang libclang-rt-14-dev
    all=(frames modules definition references schedule editorops userlist prefrecords archive dumpcontents)
    targets=("${all[@]}")
    if [ -n "${2:-}" ] && [ "$2" != all ]; then targets=("$2"); fi
    seconds=${3:-60}
    # A stopped run (Ctrl-C, a finding) leaves the archive target's scratch folder in /dev/shm:
    # those of this user's processes that no longer run are removed after each run.
    sweep() {
        local d pid
        for d in /dev/shm/vz-fuzz-archive-[0-9]*-*; do
            [ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || continue
            pid=${d#/dev/shm/vz-fuzz-archive-}
            pid=${pid%%-*}
            [[ $pid =~ ^[0-9]+$ ]] || continue
            kill -0 "$pid" 2>/dev/null || rm -rf -- "$d"
        done
    }
    trap sweep EXIT
    CC=clang CXX=clang++ cmake -S "$top" -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUZEVAV_FUZZ=ON >/dev/null
    cmake --build build-fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"
    for t in "${targets[@]}"; do
        work="build-fuzz/corpus/$t"
        mkdir -p "$work"
        echo "== fuzz_$t for $seconds s =="
        (cd build-fuzz && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            VUZEVAV_DEBUG_LOG= "bin/fuzz_$t" "corpus/$t" "$top/fuzz/corpus/$t" \
            -max_total_time="$seconds" -print_final_stats=1 2>&1 |
            grep -E "^(stat::number_of_executed_units|stat::new_units_added|==[0-9]+==|.*rule broken|SUMMARY|artifact_prefix|Test unit written)" || true)
        [ -z "$(ls build-fuzz/crash-* build-fuzz/oom-* build-fuzz/timeout-* 2>/dev/null)" ] || { echo "finding in build-fuzz/"; exit 1; }
    done
    ;;
*)
    echo "usage: $0 run|test|fuzz [target] [seconds]" >&2
    exit 2
    ;;
esac
