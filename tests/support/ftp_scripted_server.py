"""An FTP server for the transfer tests: pyftpdlib with behaviours chosen by --mode.

Modes:
  plain          pyftpdlib as it is
  drop-midway    RETR sends half the file, closes the data connection and answers 426
  reply426       RETR sends the whole file, then answers 426
  short          RETR sends the file 10 bytes short, then answers 226
  close-control  RETR sends half the file, then closes the control connection
  stall          RETR sends half the file and holds the data connection open
  stall-drop     as stall; once the client closes the data connection, the control
                 connection is closed without a reply
  early226       RETR sends the whole file and answers 226, but ends the data connection only
                 once the client closes it
  masquerade     PASV replies name 127.0.0.2
  rogue-active   after PORT, a connection from 127.0.0.2 reaches the client first
  nodelete       the user may not delete or rename
  drop-upload    STOR takes the first 64 KiB, then closes the data connection and answers 426
  refuse-stored  STOR takes the whole file, then answers 552 (the server did not keep it)
  vantory        as a Vantory server's FTP service: CWD answers 200 for a folder that exists
                 and 500 for one that does not; MKD answers 257
  casefold       names are matched without regard to case, as on a Windows server: each piece
                 of a path that is not there takes the spelling of an entry that differs only in
                 case
  slow-upload    STOR reads at most 64 KiB a second

Every mode writes the commands it receives (PASS masked) to --transcript, one a line, and
answers a command given by --reply "COMMAND argument=reply line" with that reply instead (a 421
reply then closes the control connection). A rule may start with "[n]" (it answers the first n
matching commands only), its command part may end in "*" (any argument that begins with the text
before it), and its reply may be "!drop": the command is carried out, and the control connection
closed before the reply. A reply of "!hold" leaves the command unanswered, the server serving
every other connection meanwhile, until the file --release names exists; then it is carried out
as usual (a slow server, or one that stops answering for as long as a test likes). A reply of
"!pass" carries the command out as usual: "[2]RNFR x*=!pass" before "[1]RNFR x*=!hold" holds the
third one.
"""
import argparse
import errno
import logging
import os
import random
import socket
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS, FilesystemError
from pyftpdlib.handlers import DTPHandler, FTPHandler, PassiveDTP, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

MODE = "plain"
ROGUES = []
TRANSCRIPT = None
RELEASE = None
RULES = []  # [command or prefix, is prefix, reply, answers left or None]


def take_rule(key):
    for rule in RULES:
        pattern, prefix, reply, left = rule
        if (key.startswith(pattern) if prefix else key == pattern) and left != 0:
            if left is not None:
                rule[3] = left - 1
            return reply
    return None


class CaseFoldingFS(AbstractedFS):
    def ftp2fs(self, ftppath):
        real = AbstractedFS.ftp2fs(self, ftppath)
        relative = os.path.relpath(real, self.root)
        if relative == ".":
            return real
        path = self.root
        for piece in relative.split(os.sep):
            candidate = os.path.join(path, piece)
            if not os.path.lexists(candidate) and os.path.isdir(path):
                for name in sorted(os.listdir(path)):
                    if name.lower() == piece.lower():
                        candidate = os.path.join(path, name)
                        break
            path = candidate
        return path


class SlowUploadDTPHandler(ThrottledDTPHandler):
    read_limit = 65536


class ScriptedDTPHandler(DTPHandler):
    def handle_read(self):
        DTPHandler.handle_read(self)
        if MODE == "drop-upload" and self.receive and not self._closed and self.tot_bytes_received >= 65536:
            self.transfer_finished = False
            self._resp = ("426 Connection closed; transfer aborted.", lambda *a, **k: None)
            self.close()

    handle_read_event = handle_read  # the loop calls this name

    def handle_close(self):
        if self._closed:
            return
        if MODE == "close-control" and not self.receive:
            channel = self.cmd_channel
            self._resp = None
            self.close()
            channel.close()
            return
        if MODE == "stall-drop" and not self.receive:
            channel = self.cmd_channel
            self._resp = None
            self.close()
            channel.close()
            return
        if MODE == "refuse-stored" and self.receive:
            self.transfer_finished = False
            self._resp = ("552 Requested file action aborted; exceeded storage allocation.", lambda *a, **k: None)
            self.close()
            return
        if MODE in ("drop-midway", "reply426") and not self.receive:
            self.transfer_finished = False
            self._resp = ("426 Connection closed; transfer aborted.", lambda *a, **k: None)
            self.close()
            return
        DTPHandler.handle_close(self)


class RetryingPassiveDTP(PassiveDTP):
    """Two sockets that reuse the address may both bind one port (another server on this machine
    drawing from an overlapping range, between its bind and its listen); the second to listen gets
    EADDRINUSE, which the library does not catch and which ends the session. Another port is
    taken instead."""

    def listen(self, num):
        tried = set()
        while True:
            try:
                return PassiveDTP.listen(self, num)
            except OSError as err:
                if err.errno != errno.EADDRINUSE:
                    raise
            local_ip, port = self.socket.getsockname()[:2]
            tried.add(port)
            family = self.socket.family
            self.del_channel()
            self.socket.close()
            self.socket = None
            self.create_socket(family, socket.SOCK_STREAM)
            self.set_reuse_addr()
            left = [p for p in (self.cmd_channel.passive_ports or []) if p not in tried]
            while True:
                port = left.pop(random.randrange(len(left))) if left else 0
                try:
                    self.bind((local_ip, port))
                    break
                except OSError as err:
                    if err.errno != errno.EADDRINUSE or port == 0:
                        raise
                    tried.add(port)


class ScriptedHandler(FTPHandler):
    dtp_handler = ScriptedDTPHandler
    passive_dtp = RetryingPassiveDTP
    permit_foreign_addresses = False

    def pre_process_command(self, line, cmd, arg):
        if TRANSCRIPT:
            with open(TRANSCRIPT, "a", encoding="utf-8") as out:
                out.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        key = cmd + (" " + arg if arg else "")
        reply = take_rule(key)
        if reply == "!drop":
            # Carried out, then the connection goes before the reply is sent.
            self._swallow = True
            FTPHandler.pre_process_command(self, line, cmd, arg)
            self.close()
            return
        if reply == "!hold":
            self._hold(line, cmd, arg)
            return
        if reply == "!pass":
            return FTPHandler.pre_process_command(self, line, cmd, arg)
        if reply is not None:
            self.respond(reply)
            if reply.startswith("421"):
                self.close_when_done()  # 421: the server closes the control connection
            return
        return FTPHandler.pre_process_command(self, line, cmd, arg)

    def _hold(self, line, cmd, arg):
        task = []

        def check():
            if not RELEASE or not os.path.exists(RELEASE):
                return
            task[0].cancel()
            try:
                if not self._closed:
                    FTPHandler.pre_process_command(self, line, cmd, arg)
            except OSError:
                pass  # the client went while the command was held

        task.append(self.ioloop.call_every(0.05, check))

    def respond(self, resp, *args, **kwargs):
        if getattr(self, "_swallow", False):
            return
        return FTPHandler.respond(self, resp, *args, **kwargs)

    def ftp_CWD(self, path):
        if MODE != "vantory":
            return FTPHandler.ftp_CWD(self, path)
        start = os.getcwd()
        try:
            self.run_as_current_user(self.fs.chdir, path)
        except (OSError, FilesystemError):
            self.respond("500 No such folder.")
            return None
        finally:
            if os.getcwd() != start:
                os.chdir(start)
        self.respond('200 "%s" is the current directory.' % self.fs.cwd)
        return path

    def ftp_RETR(self, file):
        if MODE == "plain" or MODE in ("masquerade", "rogue-active", "nodelete"):
            return FTPHandler.ftp_RETR(self, file)
        try:
            with open(file, "rb") as f:
                data = f.read()
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return
        if MODE in ("drop-midway", "close-control", "stall", "stall-drop"):
            data = data[: len(data) // 2]
        elif MODE == "short":
            data = data[: max(0, len(data) - 10)]
        if MODE in ("stall", "stall-drop", "early226"):
            self._stall(data)
            return file
        self.push_dtp_data(data, isproducer=False, cmd="RETR")
        return file

    def _stall(self, data):
        # Sends the bytes and never ends the data connection by itself.
        if self.data_channel is not None:
            self.respond("125 Data connection already open. Transfer starting.")
            self._stall_take(data)
        else:
            self.respond("150 File status okay. About to open data connection.")
            self._stall_pending = data

    def _stall_take(self, data):
        # The data socket leaves the I/O loop: a thread sends the bytes, then waits for the client
        # to close; the loop answers (or drops the control connection) once it has.
        channel = self.data_channel
        sock = channel.socket
        channel.del_channel()
        channel.socket = None
        channel._closed = True
        self.data_channel = None
        state = {"closed": False, "sent": False, "answered": False}

        def run():
            sock.setblocking(True)
            try:
                sock.sendall(data)
                state["sent"] = True
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            sock.close()
            state["closed"] = True

        threading.Thread(target=run, daemon=True).start()
        task = []

        def check():
            if MODE == "early226" and state["sent"] and not state["answered"]:
                state["answered"] = True
                self.respond("226 Transfer complete.")
            if not state["closed"]:
                return
            task[0].cancel()
            if MODE == "stall-drop":
                self.close()
            elif MODE != "early226":
                self.respond("426 Transfer aborted.")

        task.append(self.ioloop.call_every(0.05, check))

    def _on_dtp_connection(self):
        pending = getattr(self, "_stall_pending", None)
        if pending is not None:
            self._stall_pending = None
            if self._dtp_acceptor is not None:
                self._dtp_acceptor.close()
                self._dtp_acceptor = None
            self._stall_take(pending)
            return
        FTPHandler._on_dtp_connection(self)

    def ftp_PORT(self, line):
        if MODE == "rogue-active":
            try:
                parts = [int(x) for x in line.split(",")]
                port = parts[4] * 256 + parts[5]
                rogue = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                rogue.bind(("127.0.0.2", 0))
                rogue.connect(("127.0.0.1", port))
                rogue.sendall(b"ROGUE DATA FROM 127.0.0.2")
                ROGUES.append(rogue)
            except (OSError, ValueError, IndexError):
                pass
        return FTPHandler.ftp_PORT(self, line)


def main():
    global MODE, TRANSCRIPT, RELEASE
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mode", default="plain")
    parser.add_argument("--transcript")
    parser.add_argument("--reply", action="append", default=[])
    parser.add_argument("--release")
    # "first-last": passive data ports of this server's own (the kernel's pick otherwise).
    parser.add_argument("--passive-ports")
    args = parser.parse_args()
    MODE = args.mode
    TRANSCRIPT = args.transcript
    RELEASE = args.release
    for rule in args.reply:
        command, _, reply = rule.partition("=")
        left = None
        if command.startswith("["):
            count, _, command = command[1:].partition("]")
            left = int(count)
        prefix = command.endswith("*")
        RULES.append([command[:-1] if prefix else command, prefix, reply, left])
    logging.basicConfig(level=logging.DEBUG, format="%(asctime)s %(message)s")

    authorizer = DummyAuthorizer()
    perm = "elr" + "amwMT" if MODE == "nodelete" else "elradfmwMT"
    authorizer.add_user(args.user, args.password, args.folder, perm=perm)
    ScriptedHandler.authorizer = authorizer
    if args.passive_ports:
        first, _, last = args.passive_ports.partition("-")
        ScriptedHandler.passive_ports = range(int(first), int(last) + 1)
    if MODE == "masquerade":
        ScriptedHandler.masquerade_address = "127.0.0.2"
    if MODE == "casefold":
        ScriptedHandler.abstracted_fs = CaseFoldingFS
    if MODE == "slow-upload":
        ScriptedHandler.dtp_handler = SlowUploadDTPHandler
    server = FTPServer((args.address, args.port), ScriptedHandler)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
