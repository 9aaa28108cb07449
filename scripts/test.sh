#!/usr/bin/env bash
# Builds the thread-heavy tests (label tsan) with ThreadSanitizer and runs them, then builds every
# test with AddressSanitizer + UndefinedBehaviorSanitizer and runs them all; that last summary
# counts every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
jobs=$(nproc)
cmake -S "$top" -B "$top/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVFLOW_SANITIZE=thread
cmake --build "$top/build/tsan" -j "$jobs" --target tsan-tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd "$top/build/tsan" && ctest --output-on-failure -j "$jobs" --timeout 300 -L tsan)
cmake -S "$top" -B "$top/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVFLOW_SANITIZE=address
cmake --build "$top/build/asan" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$top/build/asan" && ctest --output-on-failure -j "$jobs" --timeout 300)
