#!/usr/bin/env bash
# Builds the thread-heavy tests (label tsan) with ThreadSanitizer and runs them, then the tests that
# measure memory (label plain) in a tree without sanitizers, whose allocators keep freed memory
# aside, then builds every test with AddressSanitizer + UndefinedBehaviorSanitizer and runs them
# all; that last summary counts every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
# Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL for the builds and CTEST_PARALLEL_LEVEL for the tests,
# each the number of cores when not set.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# The compiler cache (setup.sh installs ccache) makes a fresh clone build what it built before; in
# Debug builds the compile folder is part of the hash unless NOHASHDIR is set, so clones in other
# folders would miss.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$top"
  export CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$top/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVFLOW_SANITIZE=thread "${launcher[@]}"
cmake --build "$top/build/tsan" -j "$jobs" --target tsan-tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd "$top/build/tsan" && ctest --output-on-failure -j "$test_jobs" --timeout 300 -L tsan)
unset TSAN_OPTIONS
# Without debug information, which these measurements don't need: a sixth less to compile.
cmake -S "$top" -B "$top/build/plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 \
  -DCMAKE_C_FLAGS_DEBUG=-g0 "${launcher[@]}"
cmake --build "$top/build/plain" -j "$jobs" --target plain-tests
# A failure here fails the script after the AddressSanitizer run, whose summary stays the last.
plain_status=0
(cd "$top/build/plain" && ctest --output-on-failure -j "$test_jobs" --timeout 300 -L plain) || plain_status=$?
cmake -S "$top" -B "$top/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVFLOW_SANITIZE=address "${launcher[@]}"
cmake --build "$top/build/asan" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build/asan" && ctest --output-on-failure -j "$test_jobs" --timeout 300)
if [ "$plain_status" -ne 0 ]; then
  echo "The memory measurements without sanitizers (build/plain, label plain) failed." >&2
  exit "$plain_status"
fi
