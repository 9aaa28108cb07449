#!/usr/bin/env bash
# Builds a fuzz target with clang and libFuzzer and fuzzes it for a bounded time, starting
# from the checked-in corpus; new inputs that add coverage, and any crash, are copied into the
# corpus (crashes also stay in build/fuzz/artifacts for inspection).
#   scripts/fuzz.sh [seconds] [target]     (default 60 seconds, target xml_fuzz; the corpus is
#   tests/fuzz/corpus/<target without _fuzz>: xml_fuzz, ftp_reply_fuzz; partner_fields_fuzz uses
#   tests/fuzz/corpus/partner)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
target=${2:-xml_fuzz}
build="$top/build/fuzz"
case "$target" in
  xml_fuzz) corpus="$top/tests/fuzz/corpus/xml" ;;
  ftp_reply_fuzz) corpus="$top/tests/fuzz/corpus/ftp" ;;
  partner_fields_fuzz) corpus="$top/tests/fuzz/corpus/partner" ;;
  *) echo "unknown fuzz target $target" >&2; exit 2 ;;
esac

need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
dpkg-query -W -f='${Status}' libfuzzer-14-dev 2>/dev/null | grep -q 'install ok installed' || need+=(libfuzzer-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${need[@]}"
fi

# clang links the sanitizer runtime into executables only; the shared libraries (and the build's
# own tools) take clang's shared runtime, found through an RPATH.
sanlib=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
linkflags="-shared-libsan -Wl,-rpath,$sanlib"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$linkflags" -DCMAKE_SHARED_LINKER_FLAGS="$linkflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$linkflags" \
  -DTAVFLOW_SANITIZE=address -DTAVFLOW_LIBFUZZER=ON
cmake --build "$build" --target "$target" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

work="$build/$target-corpus"
artifacts="$build/artifacts"
rm -rf "$work"
mkdir -p "$work" "$artifacts"
# libFuzzer brings libstdc++ in ahead of the shared sanitizer runtime; that order is harmless.
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0
status=0
(cd "$build" && "./bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts/" "$work" "$corpus") || status=$?

# Keep what adds coverage, plus every input that failed.
(cd "$build" && "./bin/$target" -merge=1 "$corpus" "$work" >/dev/null 2>&1) || true
for crash in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
  [ -e "$crash" ] && cp "$crash" "$corpus/"
done
exit $status
