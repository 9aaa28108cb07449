"""A minimal FTP server on raw sockets for what pyftpdlib cannot do: one client at a time,
passive mode only, files read from --folder.

Modes:
  bytewise   every reply is sent one byte per send
  badquit    QUIT is answered with 500
  flood      after the login, thousands of reply lines nobody asked for
  trickle    a listing of a name starting with "trickle" goes on a byte at a time for 20 s
  silent     takes the connection and never says a word (not even its greeting); each
             connection taken is written to the output as "accepted N"
  hangquit   QUIT is never answered (the connection stays open)
  mutelater  once the first listing has been sent, its session ends with 421 (an idle
             time-out); each later connection is taken and never hears a word, as in silent
             ("muted N" written to the output for each)
  stallmute  RETR sends half the file and holds the data connection open; once the client has
             closed it, no reply follows (the control connection stays open)
"""
import argparse
import os
import socket
import sys
import time

MODE = "bytewise"


def send_reply(conn, text):
    data = (text + "\r\n").encode("utf-8")
    if MODE == "bytewise":
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.0005)
    else:
        conn.sendall(data)


def trickle(data):
    # True when the 20 s passed, false once the client went away.
    end = time.monotonic() + 20
    try:
        while time.monotonic() < end:
            data.sendall(b" ")
            time.sleep(0.05)
    except OSError:
        return False
    return True


ACCEPTED = 0
MUTED = 0
MUTING = False  # mutelater: the first listing has been sent


def drain(conn):
    # Reads until the peer closes.
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(conn, folder):
    global ACCEPTED, MUTED, MUTING
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if MODE == "mutelater" and MUTING:
        MUTED += 1
        sys.stdout.write("muted %d\n" % MUTED)
        sys.stdout.flush()
        drain(conn)
        return
    if MODE == "silent":
        ACCEPTED += 1
        sys.stdout.write("accepted %d\n" % ACCEPTED)
        sys.stdout.flush()
        drain(conn)
        return
    send_reply(conn, "220-Welcome")
    send_reply(conn, "220 raw server ready")
    listener = None
    pending = b""
    while True:
        while b"\n" not in pending:
            chunk = conn.recv(4096)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\n", 1)
        line = line.rstrip(b"\r").decode("utf-8", "replace")
        verb, _, arg = line.partition(" ")
        verb = verb.upper()
        if verb == "USER":
            send_reply(conn, "331 Password required")
        elif verb == "PASS":
            send_reply(conn, "230 Logged in")
            if MODE == "flood":
                conn.sendall(b"".join(b"211-noise %05d\r\n" % i for i in range(5000)))
        elif verb == "TYPE":
            send_reply(conn, "200 Type set")
        elif verb == "PASV":
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            send_reply(conn, "227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
        elif verb in ("RETR", "LIST", "NLST"):
            path = os.path.join(folder, arg.lstrip("/"))
            if not os.path.isfile(path) or listener is None:
                send_reply(conn, "550 No such file")
                continue
            if verb == "RETR":
                with open(path, "rb") as f:
                    payload = f.read()
            elif verb == "LIST":
                payload = ("-rw-r--r--    1 1000     1000     %d Jan 01 00:00 %s\r\n"
                           % (os.path.getsize(path), arg)).encode()
            else:
                payload = (arg + "\r\n").encode()
            send_reply(conn, "150 Opening data connection")
            data, _ = listener.accept()
            listener.close()
            listener = None
            if MODE == "stallmute" and verb == "RETR":
                data.sendall(payload[: len(payload) // 2])
                drain(data)
                data.close()
                continue
            data.sendall(payload)
            if MODE == "trickle" and verb != "RETR" and arg.lstrip("/").startswith("trickle"):
                if not trickle(data):
                    data.close()
                    send_reply(conn, "426 Connection closed; transfer aborted")
                    continue
            data.close()
            if MODE == "mutelater" and verb != "RETR":
                # In one send, so the client has both before it decides to keep the session.
                MUTING = True
                conn.sendall(b"226 Transfer complete\r\n421 Idle time-out\r\n")
                return
            send_reply(conn, "226 Transfer complete")
        elif verb == "QUIT":
            if MODE == "hangquit":
                drain(conn)
                return
            if MODE == "badquit":
                send_reply(conn, "500 Not now")
                continue
            send_reply(conn, "221 Goodbye")
            return
        else:
            send_reply(conn, "502 Not implemented")


def main():
    global MODE
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--mode", default="bytewise")
    args = parser.parse_args()
    MODE = args.mode
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(4)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, args.folder)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
