"""The catalogue search of scripts/bench.sh: one query through the service (SearchObjects, then
GetStatus until the job is complete, every page written to /dev/null) beside the sqlite3 tool
running the same query on the same database file (its rows written to /dev/null), interleaved.

Usage: search.py PORT DATABASE RUNS QUERY
Prints "service_seconds sqlite3_seconds rows": medians over RUNS runs of each, and the rows the
service returned (checked against the rows sqlite3 printed)."""
import re
import socket
import subprocess
import sys
import time
from xml.sax.saxutils import quoteattr

PAGE_ROWS = 100000  # the catalogue's own row limit: one page holds the whole result
POLL_SECONDS = 0.002
DEADLINE_SECONDS = 120


def ask(port, document):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(document.encode())
        chunks = []
        tail = b""
        while not tail.endswith(b"\r\n\r\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
            tail = (tail + chunk)[-4:]
        return b"".join(chunks).decode("utf-8", "replace")


def through_service(port, query):
    """Seconds from the submission to the last page, and the rows the pages held."""
    start = time.monotonic()
    reply = ask(port, '<Request><SearchObjects Query=%s ObjectsPerRequest="%d">'
                      '<Column Name="Path"/><Column Name="ObjectName"/></SearchObjects></Request>'
                % (quoteattr(query), PAGE_ROWS))
    found = re.search(r"<JobID>([^<]+)</JobID>", reply)
    if not found:
        sys.exit("SearchObjects was not accepted: " + reply[:500])
    job = found.group(1)
    rows = 0
    with open("/dev/null", "w") as sink:
        while time.monotonic() - start < DEADLINE_SECONDS:
            page = ask(port, '<Request><GetStatus JobID="%s"/></Request>' % job)
            if "<Fault" in page:
                sys.exit("the search failed: " + page[:500])
            rows += page.count("<Result>")
            sink.write(page)
            if "<State>Complete</State>" in page:
                return time.monotonic() - start, rows
            time.sleep(POLL_SECONDS)
    sys.exit("the search did not complete")


def through_sqlite3(database, query):
    start = time.monotonic()
    with open("/dev/null", "w") as sink:
        subprocess.run(["sqlite3", "-readonly", database, query], stdout=sink, check=True)
    elapsed = time.monotonic() - start
    # Counted apart, untimed: the rows the tool gives for the same query.
    out = subprocess.run(["sqlite3", "-readonly", database, query], capture_output=True, check=True).stdout
    return elapsed, out.count(b"\n")


def main():
    port, database, runs, query = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    service, tool = [], []
    rows = expected = 0
    for _ in range(runs):
        seconds, rows = through_service(port, query)
        service.append(seconds)
        seconds, expected = through_sqlite3(database, query)
        tool.append(seconds)
        if rows != expected:
            sys.exit("the service returned %d rows, sqlite3 %d" % (rows, expected))
    median = lambda values: sorted(values)[len(values) // 2]
    print("%.4f %.4f %d" % (median(service), median(tool), rows))


main()
