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
  masquerade     PASV replies name 127.0.0.2
  rogue-active   after PORT, a connection from 127.0.0.2 reaches the client first
  nodelete       the user may not delete or rename
  drop-upload    STOR takes the first 64 KiB, then closes the data connection and answers 426
  refuse-stored  STOR takes the whole file, then answers 552 (the server did not keep it)
  vantory        as a Vantory server's FTP service: CWD answers 200 for a folder that exists
                 and 500 for one that does not; MKD answers 257

Every mode writes the commands it receives (PASS masked) to --transcript, one a line, and
answers a command given by --reply "COMMAND argument=reply line" with that reply instead (a 421
reply then closes the control connection).
"""
import argparse
import logging
import os
import socket
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import FilesystemError
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

MODE = "plain"
ROGUES = []
TRANSCRIPT = None
REPLIES = {}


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


class ScriptedHandler(FTPHandler):
    dtp_handler = ScriptedDTPHandler
    permit_foreign_addresses = False

    def pre_process_command(self, line, cmd, arg):
        if TRANSCRIPT:
            with open(TRANSCRIPT, "a", encoding="utf-8") as out:
                out.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        key = cmd + (" " + arg if arg else "")
        if key in REPLIES:
            self.respond(REPLIES[key])
            if REPLIES[key].startswith("421"):
                self.close_when_done()  # 421: the server closes the control connection
            return
        return FTPHandler.pre_process_command(self, line, cmd, arg)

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
        if MODE in ("stall", "stall-drop"):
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
        state = {"closed": False}

        def run():
            sock.setblocking(True)
            try:
                sock.sendall(data)
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            sock.close()
            state["closed"] = True

        threading.Thread(target=run, daemon=True).start()
        task = []

        def check():
            if not state["closed"]:
                return
            task[0].cancel()
            if MODE == "stall-drop":
                self.close()
            else:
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
    global MODE, TRANSCRIPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mode", default="plain")
    parser.add_argument("--transcript")
    parser.add_argument("--reply", action="append", default=[])
    args = parser.parse_args()
    MODE = args.mode
    TRANSCRIPT = args.transcript
    for rule in args.reply:
        command, _, reply = rule.partition("=")
        REPLIES[command] = reply
    logging.basicConfig(level=logging.DEBUG, format="%(asctime)s %(message)s")

    authorizer = DummyAuthorizer()
    perm = "elr" + "amwMT" if MODE == "nodelete" else "elradfmwMT"
    authorizer.add_user(args.user, args.password, args.folder, perm=perm)
    ScriptedHandler.authorizer = authorizer
    if MODE == "masquerade":
        ScriptedHandler.masquerade_address = "127.0.0.2"
    server = FTPServer((args.address, args.port), ScriptedHandler)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
