#!/usr/bin/env bash
# Builds the release tree and runs the service in the foreground on its embedded default
# configuration until Ctrl-C:
#  - a service home (TAVFLOW_HOME, default build/release/home) is made when it has no
#    Configuration.xml: the configuration (System with a trace file, the search catalogue
#    TavFlowSeek, the page server on http://127.0.0.1:8346/ with pages/index.htm), and a simulated
#    archive volume mapped as drive E:;
#  - the archive service daemon TavrennService listens on TAVRENN_PIPE inside the home;
#  - the page server URL of a new home is TAVFLOW_HTTP_URL (default http://127.0.0.1:8346/);
#  - the service answers on port 3466 (TAVFLOW_PORT, a number from 1 to 65535), on loopback only
#    unless TAVFLOW_BIND says otherwise; the daemon is stopped after the service has stopped;
#  - the start line and pages/index.htm (while it is the page this script wrote) show the request
#    port in use and the page server URL of the home's Configuration.xml;
#  - the search catalogue of a new home lives in TAVFLOW_CATALOGUE_DIR (default catalogue/ in the
#    home);
#  - TAVFLOW_BIN_DIR names a program folder built already (scripts/bench.sh builds its own tree):
#    then nothing is built;
#  - one run per home: a second run on a home that a run (still starting, or with its service up)
#    or a service holds stops before it writes anything there.
# Arguments are passed to the service program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The service falls back to 3466 for a port it cannot read; refused here instead, so the port
# shown below is the one it listens on.
port="${TAVFLOW_PORT:-3466}"
if ! [[ "$port" =~ ^0*([0-9]{1,5})$ ]] || [ $((10#${BASH_REMATCH[1]})) -lt 1 ] ||
   [ $((10#${BASH_REMATCH[1]})) -gt 65535 ]; then
  echo "TAVFLOW_PORT must be a port number from 1 to 65535, not \"$port\"." >&2
  exit 2
fi
port=$((10#${BASH_REMATCH[1]}))
export TAVFLOW_PORT="$port"

if [ -n "${TAVFLOW_BIN_DIR:-}" ]; then
  bin=$(cd "$TAVFLOW_BIN_DIR" && pwd)
else
  bash "$top/scripts/setup.sh"
  # The compiler cache (installed by setup.sh) makes a rebuild, or a build in another clone,
  # compile only what changed; paths below the checkout are hashed relative to it.
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVFLOW_TESTS=OFF \
    "${launcher[@]}"
  # Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL when set, else Ninja's own choice.
  cmake --build "$top/build/release"
  bin="$top/build/release/bin"
fi

home="${TAVFLOW_HOME:-$top/build/release/home}"
mkdir -p "$home"
home=$(cd "$home" && pwd)
# One service per home: the service refuses a home another one holds, but only after this script
# has rewritten its start page, its plug-in links and its daemon's output.
lock="$home/TavFlowService.lock"
if [ -f "$lock" ] && command -v flock >/dev/null 2>&1 && ! flock -n -s "$lock" true; then
  echo "The home $home is in use by the service process $(tr -d '\n' < "$lock"); stop it first." >&2
  exit 1
fi
# One run of this script per home, from here until its service and daemon have stopped: a second
# run would rewrite the start page, the plug-in links and the daemon's output of a first one still
# starting, before any service holds the home. The lock is not passed on to the programs started.
if command -v flock >/dev/null 2>&1; then
  run_lock="$home/TavFlowRun.lock"
  if [ -L "$run_lock" ] || { [ -e "$run_lock" ] && [ ! -f "$run_lock" ]; }; then
    echo "$run_lock is not a plain file; remove it first." >&2
    exit 1
  fi
  exec 9<>"$run_lock"
  if ! flock -n 9; then
    echo "The home $home is in use by the run of scripts/run.sh in process $(tr -dc '0-9' < "$run_lock"); stop it first." >&2
    exit 1
  fi
  printf '%s\n' "$$" > "$run_lock"
fi
archive="$home/archive"
export TAVFLOW_HOME="$home"
export TAVRENN_PIPE="${TAVRENN_PIPE:-$home/run/TavrennAPIPipe}"
export TAVRENN_DRIVES="${TAVRENN_DRIVES:-E=$archive}"
export TAVFLOW_BIND="${TAVFLOW_BIND:-127.0.0.1}"
http_url="${TAVFLOW_HTTP_URL:-http://127.0.0.1:8346/}"
catalogue="${TAVFLOW_CATALOGUE_DIR:-$home/catalogue}"

# Text as XML element content.
xml_text() {
  local t=$1
  t=${t//&/&amp;}
  t=${t//</&lt;}
  t=${t//>/&gt;}
  printf '%s' "$t"
}

if [ ! -f "$home/Configuration.xml" ]; then
  echo "Making the service home $home"
  mkdir -p "$home/pages" "$catalogue" "$archive/.tavrenn" "$archive/Media" "$(dirname "$TAVRENN_PIPE")"
  cat > "$archive/.tavrenn/state.txt" <<'EOF'
# The simulated archive volume of the default configuration (docs/archive-fs.md).
archive number=1 name="Tavrenn Archive" old-info=0
filesystem name="Tavrenn kernel file system" archive=1 volume=1
cache step=1048576
checkvalues interval=0
layout from=0 present=1 kind=2 size=4 pad=1 block=65536 reduction=0
medium id=1 name="TAPE0001" online=1 slot=1
medium id=2 name="TAPE0002" online=1 slot=2
volume number=1 set=1 label="VOL0001" media="1,2" capacity=0 used=0
volumeset number=1 name="Default" identity="VS-DEFAULT" replicas=1 concurrent=1 fragment=0 blocksize=65536
filegroup name="Media" include="*" exclude="*.tmp" archive=1 fragment=0 read-flush=0 write-flush=0 volumeset="Default"
EOF
  printf 'A file of the simulated archive.\n' > "$archive/Media/welcome.txt"
  cat > "$home/Configuration.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Configuration>
  <System>
    <TraceFile>$(xml_text "$home/trace.log")</TraceFile>
  </System>
  <SearchProvider>
    <DLL>TavFlowSeek.dll</DLL>
    <DataDirectory>$(xml_text "$catalogue")</DataDirectory>
  </SearchProvider>
  <HTTP>
    <URL>$(xml_text "$http_url")</URL>
    <Root>pages</Root>
  </HTTP>
</Configuration>
EOF
fi
# The ftp protocol item, also for homes made before it existed: plain files of any FTP server
# are archived and restored through Quellory. Both prefixes are set, so no prefix is derived for
# ftp-only URLs, and Temp holds a '/', so it is used as it is (docs/videoservers.md).
if [ ! -f "$home/Protocols.xml" ]; then
  cat > "$home/Protocols.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<ProtocolList>
  <Protocol ID="ftp" DLL="Quellory.dll">
    <CIFSPrefix>media</CIFSPrefix>
    <FTPPrefix>media</FTPPrefix>
    <Temp>tavflow/tmp</Temp>
  </Protocol>
</ProtocolList>
EOF
fi
# The page server's URL as the home's configuration gives it (the last HTTP element with a URL,
# the attribute before a child element, as the service reads it); empty without one.
configured_url=$(python3 - "$home/Configuration.xml" <<'PY' || true
import sys
import xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except (OSError, ET.ParseError):
    sys.exit(0)
url = ""
for element in root:
    if not isinstance(element.tag, str) or element.tag.lower() != "http":
        continue
    value = element.get("URL")
    if value is None:
        child = element.find("URL")
        value = None if child is None else "".join(child.itertext())
    if value is not None:
        url = value.strip()
print(url)
PY
)
if [ -n "${TAVFLOW_HTTP_URL:-}" ] && [ "$TAVFLOW_HTTP_URL" != "$configured_url" ]; then
  echo "TAVFLOW_HTTP_URL applies to a new home only; $home/Configuration.xml says \"$configured_url\"." >&2
fi

# The start page shows the request port in use. It is written again at each start while it is the
# page this script made (a page written by hand stays as it is).
page="$home/pages/index.htm"
page_mark='<!-- written by scripts/run.sh -->'
# The page of homes made before it carried the mark.
old_page='<p>The workflow service of the media archive answers XML requests on TCP port 3466.</p>'
if [ -d "$home/pages" ] && { [ ! -e "$page" ] || grep -qF -e "$page_mark" -e "$old_page" "$page"; }; then
  cat > "$page" <<EOF
<html>
$page_mark
<head><title>TavFlow</title></head>
<body>
<h1>TavFlow</h1>
<p>The workflow service of the media archive answers XML requests on TCP port $port.</p>
</body>
</html>
EOF
fi

# Plug-ins load from the program folder, which is the home: link in every one the build made
# (plugins.txt of the program folder lists them: the catalogue, Quellory, Vantory, Snipwell).
if [ ! -f "$bin/plugins.txt" ]; then
  echo "$bin/plugins.txt is missing: build the project first." >&2
  exit 1
fi
while IFS= read -r plugin; do
  [ -n "$plugin" ] || continue
  if [ ! -f "$bin/$plugin" ]; then
    echo "The plug-in $bin/$plugin listed in plugins.txt is missing." >&2
    exit 1
  fi
  ln -sfn "$bin/$plugin" "$home/$plugin"
done < "$bin/plugins.txt"

daemon_pid=""
stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}
trap stop_daemon EXIT

# The daemon runs in a session of its own, so Ctrl-C reaches only the service; it is stopped after.
mkdir -p "$(dirname "$TAVRENN_PIPE")"
: > "$home/archive-service.out"
setsid "$bin/TavrennService" --socket "$TAVRENN_PIPE" --log "$home/archive-service.log" \
  > "$home/archive-service.out" 2>&1 9>&- &
daemon_pid=$!
for _ in $(seq 100); do
  grep -q "ready on" "$home/archive-service.out" && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    cat "$home/archive-service.out" >&2
    echo "The archive service daemon did not start." >&2
    exit 1
  fi
  sleep 0.1
done

if [ -n "$configured_url" ]; then
  pages="pages on $configured_url"
else
  pages="no page server"
fi
echo "TavFlowService on port $port ($TAVFLOW_BIND), $pages; Ctrl-C stops it."
status=0
"$bin/TavFlowService" "$@" 9>&- || status=$?
stop_daemon
exit "$status"
