#!/usr/bin/env bash
# What ./build.sh asks of CMake: "run" builds only the monitor, the control program and the
# pictures; "test" builds everything; both with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set,
# else one per core. The script runs from a copy in a scratch folder, with cmake, ctest, nproc,
# dpkg-query and xvfb-run replaced by programs that write down how they were called: nothing is
# built, installed or started.
# Usage: build_script_test.sh <path of build.sh>
set -uo pipefail
script=$1
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
mkdir -p "$scratch/tree" "$scratch/tools"
cp -- "$script" "$scratch/tree/build.sh"
calls="$scratch/calls"

for tool in cmake ctest xvfb-run; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$calls" > "$scratch/tools/$tool"
done
# A configure makes its build folder, as the real one does.
cat >> "$scratch/tools/cmake" <<'STUB'
while [ $# -gt 0 ]; do
    if [ "$1" = -B ]; then mkdir -p -- "$2"; fi
    shift
done
STUB
printf '#!/bin/sh\necho 7\n' > "$scratch/tools/nproc"
printf '#!/bin/sh\nprintf "install ok installed"\n' > "$scratch/tools/dpkg-query"
chmod +x "$scratch/tools"/*

failures=0
# check <name> <expected calls, one a line> <command...>: runs build.sh with the given arguments
# and environment, and compares the calls it made.
check() {
    local name=$1 expected=$2; shift 2
    rm -f -- "$calls"
    (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$scratch/tools:/usr/bin:/bin" "$@") \
        > "$scratch/out" 2>&1
    local seen
    seen=$(sed "s|$scratch/tree|<tree>|g" "$calls" 2>/dev/null)
    if [ "$seen" != "$expected" ]; then
        echo "FAILED $name"
        echo "  expected:"; sed 's/^/    /' <<< "$expected"
        echo "  seen:"; sed 's/^/    /' <<< "$seen"
        echo "  output:"; sed 's/^/    /' "$scratch/out"
        failures=$((failures + 1))
    else
        echo "ok     $name"
    fi
}

configure_build="cmake -S <tree> -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo"
configure_asan="cmake -S <tree> -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUZEVAV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

check "run builds what runs, with the jobs asked for" \
"$configure_build
cmake --build build -j 5 --target vuzevav VControl pictures
xvfb-run -a <tree>/build/bin/vuzevav" \
    env CMAKE_BUILD_PARALLEL_LEVEL=5 tree/build.sh run

check "run builds what runs, one job per core when none is asked for" \
"$configure_build
cmake --build build -j 7 --target vuzevav VControl pictures
xvfb-run -a <tree>/build/bin/vuzevav" \
    env -u CMAKE_BUILD_PARALLEL_LEVEL tree/build.sh run

check "test builds everything, with the jobs asked for" \
"$configure_build
cmake --build build -j 3
ctest --output-on-failure -j 3 --timeout 300
$configure_asan
cmake --build build-asan -j 3
ctest --output-on-failure -j 3 --timeout 300" \
    env CMAKE_BUILD_PARALLEL_LEVEL=3 tree/build.sh test

check "test builds everything, one job per core when none is asked for" \
"$configure_build
cmake --build build -j 7
ctest --output-on-failure -j 7 --timeout 300
$configure_asan
cmake --build build-asan -j 7
ctest --output-on-failure -j 7 --timeout 300" \
    env -u CMAKE_BUILD_PARALLEL_LEVEL tree/build.sh test

exit $((failures > 0))
