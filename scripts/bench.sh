#!/usr/bin/env bash
# Speed of the real service beside its peers (by hand; CI does not run it). Builds what the chosen
# measures need in a release tree of its own (build/release-bench), starts the service through
# scripts/run.sh on a temporary home (its embedded default configuration, free ports, the
# simulated archive) and the raw echo of tests/bench/raw_echo.c, runs each measure three times
# interleaved with its peer and prints one line per measure: the medians of both figures, their
# ratio and the goal. The peers: the raw echo for Echo, the service's own Echo for SystemStatus and
# GetStatus, a raw peer on the archive service's kind of socket (tests/bench/control.c) for a
# control call through the daemon, and the sqlite3 tool on the same file for a catalogue search
# (tests/bench/search.py); the transfer programs of tests/bench bring their own peers, and so does
# the stop's (a stop with jobs waiting beside the same stop with none).
# Usage: bench.sh [MEASURE...]   (default: all of them; see the list below)
# Everything it started is stopped and its temporary folders removed on the way out, also on
# Ctrl-C or TERM. Figures are only comparable within one run. The time each phase took goes to
# standard error. A measure that cannot be taken (its build, its server or its program failed)
# prints "not measured" and why, and the others go on.
# BENCH_BIN_DIR names a program folder built already (with the bench programs): then nothing is
# built, and a program missing there makes its measures "not measured".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

measures=(echo systemstatus getstatus control search transfer families quellory stop)
service_measures=" echo systemstatus getstatus control search "
usage() {
  echo "usage: bash scripts/bench.sh [MEASURE...]; measures: ${measures[*]} (default: all)" >&2
}
chosen=" "
for name in "$@"; do
  case " ${measures[*]} all " in
    *" $name "*) chosen+="$name " ;;
    *) usage; exit 2 ;;
  esac
done
[ "$chosen" = " " ] || [[ "$chosen" == *" all "* ]] && chosen=" ${measures[*]} "
wants() { [[ "$chosen" == *" $1 "* ]]; }
wants_service() {
  local m
  for m in $service_measures; do wants "$m" && return 0; done
  return 1
}

# The time each phase took, on standard error (the measures' lines stay alone on standard output).
bench_start=$EPOCHREALTIME
phase_name=""
phase_start=$EPOCHREALTIME
phase() {
  local now=$EPOCHREALTIME
  if [ -n "$phase_name" ]; then
    awk -v n="$phase_name" -v a="$phase_start" -v b="$now" 'BEGIN { printf "bench: %-40s %6.1f s\n", n, b - a }' >&2
  fi
  phase_name=$1
  phase_start=$now
}

work=""
catalogue=""
run_pid=""
service_pid=""
# Every process of the run carries this in its environment, so the cleanup also finds one that has
# left its parent's tree (a server a measure started in the background, adopted by init).
export TAVFLOW_BENCH_RUN="$$.${EPOCHREALTIME/[.,]/}"
marked() {
  python3 - "$TAVFLOW_BENCH_RUN" "$$" <<'PY'
import os, sys
mark = ("TAVFLOW_BENCH_RUN=" + sys.argv[1]).encode()
skip = {int(sys.argv[2]), os.getpid(), os.getppid()}
for name in os.listdir("/proc"):
    if not name.isdigit() or int(name) in skip:
        continue
    try:
        with open("/proc/%s/environ" % name, "rb") as f:
            if mark in f.read().split(b"\0"):
                print(name)
    except OSError:
        pass
PY
}
# Every process below this shell, from one snapshot of the process table (taken before any is
# stopped, so the servers a bench program started are still found below it).
descendants() {
  ps -e -o pid= -o ppid= | awk -v root="$1" '
    { children[$2] = children[$2] " " $1 }
    END {
      queue[1] = root; n = 1
      for (i = 1; i <= n; i++) {
        count = split(children[queue[i]], list, " ")
        for (j = 1; j <= count; j++) { queue[++n] = list[j]; print list[j] }
      }
    }'
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  phase "stopping"
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    # The service stops on TERM; run.sh then stops the archive daemon and ends.
    [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  local left
  left=$(descendants $$; marked)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    kill -TERM $left 2>/dev/null
    # Five seconds for those still there to end by themselves (the snapshot holds some that have
    # ended already: the snapshot's own processes).
    local pid alive
    for _ in $(seq 50); do
      alive=""
      for pid in $left; do kill -0 "$pid" 2>/dev/null && alive+=" $pid"; done
      [ -n "$alive" ] || break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$alive" ] || kill -KILL $alive 2>/dev/null
  fi
  wait 2>/dev/null
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$catalogue" ] && rm -rf "$catalogue"
  phase ""
  awk -v a="$bench_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "bench: %-40s %6.1f s\n", "in all", b - a }' >&2
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A long program runs in the background and is waited for, so that Ctrl-C or TERM reach the
# cleanup at once instead of after the program.
run() {
  "$@" &
  wait $!
}

# not_measured NAME REASON: the line of a measure that could not be taken.
not_measured() {
  printf '%-44s not measured: %s\n' "$1" "$2"
}
# measure NAME COMMAND...: one measure in a subshell of its own, so that its failure ends only it;
# what it said on standard error is passed on, and its last line is the reason printed.
measure() {
  local name=$1 status
  shift
  # Not in a tested context (a || list), where the subshell's set -e would be ignored.
  set +e
  ( set -euo pipefail; "$@" ) 2> "$work/measure.err"
  status=$?
  set -e
  cat "$work/measure.err" >&2
  if [ "$status" -ne 0 ]; then
    local reason
    reason=$(grep -v '^$' "$work/measure.err" | tail -n 1 || true)
    not_measured "$name" "${reason:+$reason; }it ended with status $status"
  fi
  return 0
}

work=$(mktemp -d)
# What the programs leave in the temporary folder goes with it.
export TMPDIR="$work"
# The bench programs and their peers get a home of their own: lftp keeps a transfer log and
# curl and lftp read settings there, which are neither the user's to receive nor theirs to
# change a figure with. (The build keeps the user's home, where its compiler cache is.)
bench_home="$work/home"
mkdir -p "$bench_home/.config" "$bench_home/.local/share" "$bench_home/.local/state" "$bench_home/.cache"
in_bench_home() {
  env HOME="$bench_home" XDG_CONFIG_HOME="$bench_home/.config" XDG_DATA_HOME="$bench_home/.local/share" \
    XDG_STATE_HOME="$bench_home/.local/state" XDG_CACHE_HOME="$bench_home/.cache" "$@"
}

search_rows=100000
tree_pid=""
if wants search; then
  # Made while the service is built and before it starts, so its crawler catalogues it at
  # start-up. Folders stay small: the crawler looks an entry up by listing each folder on its path.
  python3 - "$work/home/archive/Catalogue" "$search_rows" <<'PY' &
import os, sys
root, rows = sys.argv[1], int(sys.argv[2])
for first in range(0, rows, 100):
    folder = os.path.join(root, "vault%d" % (first // 10000), "shelf%d" % (first // 1000 % 10),
                          "reel%d" % (first // 100 % 10))
    os.makedirs(folder)
    for i in range(first, min(first + 100, rows)):
        os.close(os.open(os.path.join(folder, "clip%05d.mxf" % i), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o644))
PY
  tree_pid=$!
fi

phase "build"
launcher=()
if [ -z "${BENCH_BIN_DIR:-}" ]; then
  bash "$top/scripts/setup.sh"
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Hits across checkouts: paths below the checkout are hashed relative to it.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  fi
fi
service_targets=()
# TavFlowRun: what scripts/run.sh runs (the service, the archive daemon, every plug-in it links).
wants_service && service_targets=(TavFlowRun bench_load bench_raw_echo bench_control)
service_programs=(TavFlowService TavrennService bench_load bench_raw_echo bench_control)
transfer_targets=()
wants transfer && transfer_targets+=(TransferBench)
wants families && transfer_targets+=(FamilyBench)
wants quellory && transfer_targets+=(QuelloryBench)
wants stop && transfer_targets+=(StopBench)
tree="$top/build/release-bench"
bin="$tree/bin"
if [ -n "${BENCH_BIN_DIR:-}" ]; then
  bin=$(cd "$BENCH_BIN_DIR" && pwd)
fi
# build TARGET...: the compiler's output is shown only when the build fails. With BENCH_BIN_DIR it
# only looks for the programs.
build() {
  [ $# -gt 0 ] || return 0
  if [ -n "${BENCH_BIN_DIR:-}" ]; then
    local program
    [ "$1" = TavFlowRun ] && set -- "${service_programs[@]}"
    for program in "$@"; do
      if [ ! -x "$bin/$program" ]; then
        echo "$bin/$program is missing." >&2
        return 1
      fi
    done
    return 0
  fi
  if ! run cmake --build "$tree" -j "${BENCH_JOBS:-4}" --target "$@" >> "$work/build.log" 2>&1; then
    tail -n 50 "$work/build.log" >&2
    echo "The build of $* failed." >&2
    return 1
  fi
}
# The transfer programs one by one, so that one that does not build leaves the others measured.
failed_targets=" "
build_transfer_programs() {
  local target
  for target in "${transfer_targets[@]}"; do
    build "$target" || failed_targets+="$target "
  done
}
# The tests' tree: the transfer programs use its fixtures (FTP servers, the simulated archive).
if [ -z "${BENCH_BIN_DIR:-}" ] &&
   ! run cmake -S "$top" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVFLOW_TESTS=ON \
     "${launcher[@]}" > "$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  for name in $chosen; do not_measured "$name" "the build tree could not be configured"; done
  exit 1
fi
# Why the service measures cannot be taken (empty: they can).
service_failure=""
# With the service measures, the transfer programs are built while the crawler fills the catalogue.
if wants_service; then
  build "${service_targets[@]}" || service_failure="the build of the service failed"
  [ -z "$service_failure" ] || build_transfer_programs
else
  build_transfer_programs
fi

# COUNT free loopback ports, one a line (held together while chosen, so they differ), below the
# ephemeral range: a port of that range can become the local port of any outgoing connection on
# the machine before the service binds it.
free_ports() {
  python3 -c 'import random, socket, sys
low = 32768
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    pass
held = []
for _ in range(1000):
    if len(held) == int(sys.argv[1]):
        break
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randrange(10000, low) if low > 11000 else 0))
        held.append(s)
    except OSError:
        s.close()
print("\n".join(str(s.getsockname()[1]) for s in held))' "$1"
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
# CPU seconds a process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# Each load run stops after this many seconds even when its count is not reached, so a slow
# service cannot stretch the whole run; the counts below take about a second a run.
cap=${BENCH_RUN_SECONDS:-3}

search_failure=""
if wants_service && [ -z "$service_failure" ]; then
  phase "start"
  { read -r service_port; read -r echo_port; read -r http_port; } < <(free_ports 3)
  home="$work/home"
  # For the search, the catalogue on a memory file system where there is one: the crawler commits
  # each row durably, and a disk flush per row would take the whole time budget. Reading is the
  # same for both sides of the search measure.
  if wants search && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    catalogue=$(mktemp -d -p /dev/shm tavflow-bench.XXXXXX)
  else
    mkdir -p "$work/catalogue"
    catalogue="$work/catalogue"
  fi
  [ -n "$tree_pid" ] && phase "search: the generated archive tree"
  if [ -n "$tree_pid" ] && ! wait "$tree_pid"; then
    search_failure="the archive tree for the search was not made"
  fi
  phase "start"

  "$bin/bench_raw_echo" "$echo_port" > "$work/echo.out" 2>&1 &
  echo_pid=$!
  TAVFLOW_BIN_DIR="$bin" TAVFLOW_HOME="$home" TAVFLOW_PORT="$service_port" TAVFLOW_BIND=127.0.0.1 \
    TAVRENN_PIPE="$home/run/TavrennAPIPipe" TAVFLOW_HTTP_URL="http://127.0.0.1:$http_port/" \
    TAVFLOW_CATALOGUE_DIR="$catalogue" bash "$top/scripts/run.sh" > "$work/service.out" 2>&1 &
  run_pid=$!

  echo_request='<Request><Echo/></Request>'
  service_end='\r\n\r\n'
  echo_end='</Request>\r\n'
  ready=""
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -z "$service_pid" ] && service_pid=$(pgrep -P "$run_pid" -x TavFlowService || true)
    if [ -n "$service_pid" ] && "$bin/bench_load" "$service_port" 1 1 "$echo_request" "$service_end" 2 >/dev/null 2>&1 &&
       "$bin/bench_load" "$echo_port" 1 1 "$echo_request" "$echo_end" 2 >/dev/null 2>&1; then
      ready=1
      break
    fi
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    cat "$work/service.out" >&2
    service_failure="the service or the raw echo did not start (its output is above)"
  fi

  if [ ${#transfer_targets[@]} -gt 0 ]; then
    phase "build: the transfer programs"
    build_transfer_programs
  fi

  database="$catalogue/ObjectsDB.sdf"
  catalogued=0
  if wants search && [ -z "$service_failure$search_failure" ]; then
    phase "search: the crawler fills the catalogue"
    # Measures wait for the crawler: it would take CPU from them. Bounded: it must make progress.
    count_query="SELECT count(*) FROM Objects WHERE Path LIKE 'Catalogue/%'"
    last=-1
    still=0
    deadline=$((SECONDS + 240))
    while [ "$SECONDS" -lt "$deadline" ]; do
      catalogued=$(sqlite3 -readonly "$database" "$count_query" 2>/dev/null || echo 0)
      [ "$catalogued" -ge "$search_rows" ] && break
      if [ "$catalogued" -eq "$last" ]; then still=$((still + 1)); else still=0; fi
      [ "$still" -ge 60 ] && break
      last=$catalogued
      sleep 0.5
    done
  fi
fi

# echo_measure NAME GOAL CLIENTS COUNT: Echo through the service against the raw echo. With CPU set,
# also the servers' own CPU time per request answered (user + system).
echo_measure() {
  local name=$1 goal=$2 clients=$3 count=$4 s=() e=() sp=() ep=() cs=() ce=() rate p99 replies before
  for _ in 1 2 3; do
    before=$(cpu_of "$service_pid")
    read -r rate _ p99 replies < <("$bin/bench_load" "$service_port" "$clients" "$count" "$echo_request" "$service_end" "$cap")
    cs+=("$(awk -v a="$before" -v b="$(cpu_of "$service_pid")" -v n="$replies" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }')")
    s+=("$rate"); sp+=("$p99")
    before=$(cpu_of "$echo_pid")
    read -r rate _ p99 replies < <("$bin/bench_load" "$echo_port" "$clients" "$count" "$echo_request" "$echo_end" "$cap")
    ce+=("$(awk -v a="$before" -v b="$(cpu_of "$echo_pid")" -v n="$replies" 'BEGIN { printf "%.1f", (b - a) * 1e6 / n }')")
    e+=("$rate"); ep+=("$p99")
  done
  local sm em
  sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
  printf '%-44s service %7.0f/s (p99 %s ms)  raw echo %7.0f/s (p99 %s ms)  ratio %s  goal >= %s\n' \
    "$name" "$sm" "$(median3 "${sp[@]}")" "$em" "$(median3 "${ep[@]}")" "$(ratio "$sm" "$em")" "$goal"
  if [ -n "${CPU:-}" ]; then
    sm=$(median3 "${cs[@]}"); em=$(median3 "${ce[@]}")
    printf '%-44s service %7s us      raw echo %7s us      ratio %s  goal <= 3\n' \
      "CPU per Echo request, $clients clients" "$sm" "$em" "$(ratio "$sm" "$em")"
  fi
}

# beside_echo NAME GOAL COUNT REQUEST: a request of the service beside its own Echo, one client.
beside_echo() {
  local name=$1 goal=$2 count=$3 request=$4 s=() e=() rate
  for _ in 1 2 3; do
    read -r rate _ _ _ < <("$bin/bench_load" "$service_port" 1 "$count" "$request" "$service_end" "$cap")
    s+=("$rate")
    read -r rate _ _ _ < <("$bin/bench_load" "$service_port" 1 "$count" "$echo_request" "$service_end" "$cap")
    e+=("$rate")
  done
  local sm em
  sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
  printf '%-44s status  %7.0f/s              Echo     %7.0f/s              ratio %s  goal >= %s\n' \
    "$name" "$sm" "$em" "$(ratio "$sm" "$em")" "$goal"
}

# service_measure NAME COMMAND...: a measure of the running service, or "not measured" when the
# service could not be built or started.
service_measure() {
  if [ -n "$service_failure" ]; then
    not_measured "$1" "$service_failure"
  else
    measure "$@"
  fi
}

if wants_service; then
  phase ""
  echo "TavFlowService beside its peers, $(nproc) cores, medians of three interleaved runs (at most ${cap} s a run):"
fi

if wants echo; then
  phase "echo"
  service_measure "Echo round trips, 1 client x 10000" echo_measure "Echo round trips, 1 client x 10000" 0.5 1 10000
  CPU=1 service_measure "Echo round trips, 8 clients x 4000" echo_measure "Echo round trips, 8 clients x 4000" 0.5 8 4000
  service_measure "Echo round trips, 64 clients x 300" echo_measure "Echo round trips, 64 clients x 300" 0.3 64 300
fi

if wants systemstatus; then
  phase "systemstatus"
  service_measure "SystemStatus, 1 client x 3000" beside_echo "SystemStatus, 1 client x 3000" 0.25 3000 \
    '<Request><SystemStatus/></Request>'
fi

# A finished job: a listing of the simulated archive; its identifier, or a failure.
finished_job() {
  python3 - "$service_port" <<'PY'
import re, socket, sys, time
port = int(sys.argv[1])
def ask(document):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(document.encode())
        reply = b""
        while not reply.endswith(b"\r\n\r\n") and len(reply) < (1 << 24):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply.decode("utf-8", "replace")
found = re.search(r"<JobID>([^<]+)</JobID>", ask('<Request><ListObjects ArchivePath="Media"/></Request>'))
if not found:
    sys.exit("the listing job was not accepted")
job = found.group(1)
for _ in range(200):
    if "<State>Complete</State>" in ask('<Request><GetStatus JobID="%s"/></Request>' % job):
        print(job)
        sys.exit(0)
    time.sleep(0.05)
sys.exit("the listing job did not finish")
PY
}
getstatus_measure() {
  local job
  job=$(finished_job)
  beside_echo "GetStatus of a finished job, 1 client x 8000" 0.5 8000 "<Request><GetStatus JobID=\"$job\"/></Request>"
}

if wants getstatus; then
  phase "getstatus"
  service_measure "GetStatus of a finished job, 1 client x 8000" getstatus_measure
fi

control_measure() {
  # A raw peer on the same kind of socket that answers at once: sequential calls of the archive
  # information (0x93000), one client. It runs until killed: stopped when the measure ends.
  "$bin/bench_control" serve "$work/raw-peer.sock" > "$work/peer.out" 2>&1 &
  peer_pid=$!
  # Its end by the signal is no failure of the measure.
  trap 'kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q ready "$work/peer.out" && break; sleep 0.05; done
  local s=() e=() p50 sm em
  for _ in 1 2 3; do
    read -r _ p50 _ < <("$bin/bench_control" call "$home/run/TavrennAPIPipe" 4000 "$cap")
    s+=("$p50")
    read -r _ p50 _ < <("$bin/bench_control" call "$work/raw-peer.sock" 4000 "$cap")
    e+=("$p50")
  done
  sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
  printf '%-44s daemon  %7s ms (p50)       raw peer %7s ms (p50)       ratio %s  goal daemon <= 0.5 ms\n' \
    "Control call through the daemon x 4000" "$sm" "$em" "$(ratio "$sm" "$em")"
}

if wants control; then
  phase "control"
  service_measure "Control call through the daemon x 4000" control_measure
fi

search_measure() {
  # A catalogue search of the crawled rows through the service (SearchObjects, then GetStatus
  # until the job is complete, pages to /dev/null) beside the sqlite3 tool running the same query
  # on the same file (rows to /dev/null).
  if [ "$catalogued" -lt "$search_rows" ]; then
    echo "the crawler catalogued $catalogued of $search_rows files" >&2
    return 1
  fi
  local query="SELECT Path, ObjectName FROM Objects WHERE ObjectName LIKE '%77%'" sm em rows
  read -r sm em rows < <(run python3 "$top/tests/bench/search.py" "$service_port" "$database" 3 "$query")
  printf '%-44s service %7.3f s              sqlite3  %7.3f s              ratio %s  goal <= 1.2\n' \
    "Catalogue search, $search_rows rows ($rows found)" "$sm" "$em" "$(ratio "$sm" "$em")"
}

if wants search; then
  phase "search"
  if [ -n "$search_failure" ]; then
    not_measured "Catalogue search, $search_rows rows" "$search_failure"
  else
    service_measure "Catalogue search, $search_rows rows" search_measure
  fi
fi

# program_measure NAME TARGET COMMAND...: a transfer program, or "not measured" when it did not
# build or ended with a failure (the lines it printed stay).
program_measure() {
  local name=$1 target=$2
  shift 2
  if [[ "$failed_targets" == *" $target "* ]]; then
    not_measured "$name" "the build of $target failed"
  else
    measure "$name" run in_bench_home "$@"
  fi
}

# The transfer library and its families beside cp, dd, curl and lftp: programs of tests/bench with
# the tests' fixtures (their FTP servers on loopback and the simulated archive). Each prints its
# ratios against the peers measured in the same run. Sizes keep each run near a second or two.
if wants transfer; then
  phase "transfer"
  echo
  echo "Transfer copy engine, hashes and check values beside cp, dd and the coreutils hashes:"
  program_measure "TransferBench" TransferBench "$bin/TransferBench" "$work" "${BENCH_TRANSFER_MIB:-256}"
fi
if wants families; then
  phase "families"
  echo
  echo "Transfer families (FTP against vsftpd and pyftpdlib, the local family) beside curl, lftp, dd and cp, and UNC paths beside SMB:"
  program_measure "FamilyBench" FamilyBench env -C "$work" "$bin/FamilyBench" "${BENCH_FAMILY_MIB:-256}" \
    "${BENCH_FAMILY_FILES:-100}"
fi
if wants quellory; then
  phase "quellory"
  echo
  echo "The main road through the service (Quellory from vsftpd, submission to Complete) beside curl and lftp:"
  program_measure "QuelloryBench" QuelloryBench env -C "$work" "$bin/QuelloryBench" "${BENCH_QUELLORY_MIB:-256}" \
    "${BENCH_QUELLORY_FILES:-100}" "${BENCH_CLIP_FILES:-10000}" "${BENCH_CLIP_SECONDS:-120}"
fi
# Three jobs of 10,000 files waiting behind a held download take about a minute to queue in each
# of the three runs; BENCH_STOP_FILES (at most 50,000, the most one request names) scales them.
if wants stop; then
  phase "stop"
  echo
  echo "A stop with jobs waiting (Quellory from pyftpdlib holding the downloads) beside the same stop with none:"
  program_measure "StopBench" StopBench env -C "$work" "$bin/StopBench" "${BENCH_STOP_JOBS:-3}" \
    "${BENCH_STOP_FILES:-10000}"
fi
