#!/usr/bin/env bash
# Speed of the real service beside its peers (by hand; CI does not run it). Builds the release
# tree, starts the service through scripts/run.sh on a temporary home (its embedded default
# configuration, free ports, the simulated archive) and the raw echo of tests/bench/raw_echo.c,
# runs each measure three times interleaved with its peer and prints one line per measure: the
# medians of both figures, their ratio and the goal. The peers: the raw echo for Echo, the
# service's own Echo for SystemStatus and GetStatus, a raw peer on the archive service's kind of
# socket (tests/bench/control.c) for a control call through the daemon, and the sqlite3 tool on
# the same file for a catalogue search (tests/bench/search.py). Everything it started is stopped
# and the temporary folder removed on the way out. Figures are only comparable within one run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVFLOW_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$top/build/release" -j "${BENCH_JOBS:-4}" >/dev/null

work=$(mktemp -d)
run_pid=""
echo_pid=""
peer_pid=""
service_pid=""
cleanup() {
  [ -n "$echo_pid" ] && { kill -TERM "$echo_pid" 2>/dev/null || true; wait "$echo_pid" 2>/dev/null || true; }
  [ -n "$peer_pid" ] && { kill -TERM "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; }
  if [ -n "$run_pid" ]; then
    # The service stops on TERM; run.sh then stops the archive daemon and ends.
    [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -pthread -o "$work/raw_echo" "$top/tests/bench/raw_echo.c"
cc -O2 -pthread -o "$work/load" "$top/tests/bench/load.c"
cc -O2 -pthread -o "$work/control" "$top/tests/bench/control.c"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
service_port=$(free_port)
echo_port=$(free_port)
http_port=$(free_port)

"$work/raw_echo" "$echo_port" > "$work/echo.out" 2>&1 &
echo_pid=$!

TAVFLOW_HOME="$work/home" TAVFLOW_PORT="$service_port" TAVFLOW_BIND=127.0.0.1 \
  TAVRENN_PIPE="$work/home/run/TavrennAPIPipe" TAVFLOW_HTTP_URL="http://127.0.0.1:$http_port/" \
  bash "$top/scripts/run.sh" > "$work/service.out" 2>&1 &
run_pid=$!

echo_request='<Request><Echo/></Request>'
service_end='\r\n\r\n'
echo_end='</Request>\r\n'
ready=""
for _ in $(seq 300); do
  [ -z "$service_pid" ] && service_pid=$(pgrep -P "$run_pid" -x TavFlowService || true)
  if [ -n "$service_pid" ] && "$work/load" "$service_port" 1 1 "$echo_request" "$service_end" >/dev/null 2>&1 &&
     "$work/load" "$echo_port" 1 1 "$echo_request" "$echo_end" >/dev/null 2>&1; then
    ready=1
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  cat "$work/service.out" >&2
  echo "The service or the raw echo did not start." >&2
  exit 1
fi

# CPU seconds a process has used so far.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# One load run: prints "rate p50 p99".
load() { "$work/load" "$@"; }

# measure NAME GOAL CLIENTS COUNT: Echo through the service against the raw echo.
echo_measure() {
  local name=$1 goal=$2 clients=$3 count=$4 s=() e=() sp=() ep=()
  for _ in 1 2 3; do
    read -r rate _ p99 < <(load "$service_port" "$clients" "$count" "$echo_request" "$service_end")
    s+=("$rate"); sp+=("$p99")
    read -r rate _ p99 < <(load "$echo_port" "$clients" "$count" "$echo_request" "$echo_end")
    e+=("$rate"); ep+=("$p99")
  done
  local sm em
  sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
  printf '%-44s service %7.0f/s (p99 %s ms)  raw echo %7.0f/s (p99 %s ms)  ratio %s  goal >= %s\n' \
    "$name" "$sm" "$(median3 "${sp[@]}")" "$em" "$(median3 "${ep[@]}")" "$(ratio "$sm" "$em")" "$goal"
}

echo "TavFlowService against a raw echo, $(nproc) cores, medians of three interleaved runs:"
echo_measure "Echo round trips, 1 client x 2000" 0.5 1 2000
echo_measure "Echo round trips, 8 clients x 1000" 0.5 8 1000
echo_measure "Echo round trips, 64 clients x 100" 0.3 64 100

# CPU per Echo request, 8 clients: the server's own CPU time over the requests it answered.
cs=(); ce=()
for _ in 1 2 3; do
  before=$(cpu_of "$service_pid"); load "$service_port" 8 1000 "$echo_request" "$service_end" >/dev/null
  cs+=("$(awk -v a="$before" -v b="$(cpu_of "$service_pid")" 'BEGIN { printf "%.1f", (b - a) * 1e6 / 8000 }')")
  before=$(cpu_of "$echo_pid"); load "$echo_port" 8 1000 "$echo_request" "$echo_end" >/dev/null
  ce+=("$(awk -v a="$before" -v b="$(cpu_of "$echo_pid")" 'BEGIN { printf "%.1f", (b - a) * 1e6 / 8000 }')")
done
sm=$(median3 "${cs[@]}"); em=$(median3 "${ce[@]}")
printf '%-44s service %7s us      raw echo %7s us      ratio %s  goal <= 3\n' \
  "CPU per Echo request, 8 clients" "$sm" "$em" "$(ratio "$sm" "$em")"

# SystemStatus beside the service's own Echo, one client.
s=(); e=()
for _ in 1 2 3; do
  read -r rate _ _ < <(load "$service_port" 1 300 '<Request><SystemStatus/></Request>' "$service_end")
  s+=("$rate")
  read -r rate _ _ < <(load "$service_port" 1 300 "$echo_request" "$service_end")
  e+=("$rate")
done
sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
printf '%-44s status  %7.0f/s              Echo     %7.0f/s              ratio %s  goal >= 0.25\n' \
  "SystemStatus, 1 client x 300" "$sm" "$em" "$(ratio "$sm" "$em")"

# GetStatus of a finished job (a listing of the simulated archive) beside the service's own Echo.
job=$(python3 - "$service_port" <<'PY'
import re, socket, sys, time
port = int(sys.argv[1])
def ask(document):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(document.encode())
        reply = b""
        while not reply.endswith(b"\r\n\r\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply.decode("utf-8", "replace")
found = re.search(r"<JobID>([^<]+)</JobID>", ask('<Request><ListObjects ArchivePath="Media"/></Request>'))
if not found:
    sys.exit(1)
job = found.group(1)
for _ in range(200):
    if "<State>Complete</State>" in ask('<Request><GetStatus JobID="%s"/></Request>' % job):
        print(job)
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PY
) || job=""
if [ -n "$job" ]; then
  s=(); e=()
  for _ in 1 2 3; do
    read -r rate _ _ < <(load "$service_port" 1 1000 "<Request><GetStatus JobID=\"$job\"/></Request>" "$service_end")
    s+=("$rate")
    read -r rate _ _ < <(load "$service_port" 1 1000 "$echo_request" "$service_end")
    e+=("$rate")
  done
  sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
  printf '%-44s status  %7.0f/s              Echo     %7.0f/s              ratio %s  goal >= 0.5\n' \
    "GetStatus of a finished job, 1 client x 1000" "$sm" "$em" "$(ratio "$sm" "$em")"
else
  echo "GetStatus of a finished job: the listing job did not finish; not measured" >&2
fi

# A control call through the archive service daemon beside a raw peer on the same kind of socket
# that answers at once: sequential calls of the archive information (0x93000), one client.
"$work/control" serve "$work/raw-peer.sock" > "$work/peer.out" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do grep -q ready "$work/peer.out" && break; sleep 0.05; done
s=(); e=()
for _ in 1 2 3; do
  read -r _ p50 _ < <("$work/control" call "$work/home/run/TavrennAPIPipe" 2000)
  s+=("$p50")
  read -r _ p50 _ < <("$work/control" call "$work/raw-peer.sock" 2000)
  e+=("$p50")
done
sm=$(median3 "${s[@]}"); em=$(median3 "${e[@]}")
printf '%-44s daemon  %7s ms (p50)       raw peer %7s ms (p50)       ratio %s  goal daemon <= 0.5 ms\n' \
  "Control call through the daemon x 2000" "$sm" "$em" "$(ratio "$sm" "$em")"

# A catalogue search of 100 000 rows through the service (SearchObjects, then GetStatus until the
# job is complete, pages to /dev/null) beside the sqlite3 tool running the same query on the same
# file (rows to /dev/null). The service made the catalogue (its table and indexes) at start; the
# rows are written into it by the sqlite3 tool in one transaction, since AddObject commits each
# row durably (about 300 rows a second) and would take the whole time budget.
database="$work/home/catalogue/ObjectsDB.sdf"
if [ -f "$database" ]; then
  sqlite3 "$database" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
    INSERT INTO Objects (Path, ObjectName, Type) SELECT printf('Media/reel%03d/clip%05d.mxf', i / 1000, i),
    printf('clip%05d.mxf', i), 'File' FROM n;"
  query="SELECT Path, ObjectName FROM Objects WHERE ObjectName LIKE '%77%'"
  if read -r sm em rows < <(python3 "$top/tests/bench/search.py" "$service_port" "$database" 3 "$query"); then
    printf '%-44s service %7.3f s              sqlite3  %7.3f s              ratio %s  goal <= 1.2\n' \
      "Catalogue search, 100000 rows ($rows found)" "$sm" "$em" "$(ratio "$sm" "$em")"
  else
    echo "Catalogue search: the search through the service failed; not measured" >&2
  fi
else
  echo "Catalogue search: the service made no catalogue; not measured" >&2
fi

# The transfer library and its families beside cp, curl and lftp: programs of tests/bench, built
# in a release tree of their own with the tests' fixtures (their FTP servers on loopback and the
# simulated archive). Each prints its ratios against the peers measured in the same run.
cmake -S "$top" -B "$top/build/release-bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVFLOW_TESTS=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$top/build/release-bench" -j "${BENCH_JOBS:-4}" --target TransferBench FamilyBench QuelloryBench >/dev/null
echo
echo "Transfer copy engine, hashes and check values beside cp and the coreutils hashes:"
"$top/build/release-bench/bin/TransferBench" "$work"
echo
echo "Transfer families (FTP against vsftpd and pyftpdlib, the local family) beside curl, lftp and cp:"
(cd "$work" && "$top/build/release-bench/bin/FamilyBench")
echo
# Sizes kept small enough for the whole script to stay within five minutes on two cores.
echo "The main road through the service (Quellory from vsftpd, submission to Complete) beside curl and lftp:"
(cd "$work" && "$top/build/release-bench/bin/QuelloryBench" "${BENCH_QUELLORY_MIB:-256}" "${BENCH_QUELLORY_FILES:-100}")
