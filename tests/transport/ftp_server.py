#!/usr/bin/python3
"""A throwaway FTP/FTPS server for Tarnwick's transport tests (pyftpdlib).

Binds 127.0.0.1 on a free port, prints "PORT <n>" on stdout once it listens,
and serves one folder for one user until it is killed. SIGUSR1 closes every
client's control connection while the server goes on listening, and prints
"DROPPED <n>" once done, so a test can drop a session at a known moment.

Options:
  --root DIR --user NAME --password TEXT   the served folder and the login
  --perm LETTERS                           pyftpdlib permissions (default all)
  --cert PEM --key PEM                     explicit TLS, required on both channels
  --tls13-only                             refuse every TLS version below 1.3
  --no-mlsd                                answer MLSD/MLST as unknown commands
  --no-rename-over                         refuse RNTO onto an existing file
  --hostile-names                          listings of "/" also name entries that
                                           point outside it ("..", "a/b", ...)
  --stray-reply-on-refusal                 a refusal while a data connection is
                                           open is followed at once by the
                                           unasked "226 Transfer complete." that
                                           pyftpdlib sends when it sees the client
                                           close that unused connection (normally
                                           only when scheduling has it so)
"""

import argparse
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.log import logger
from pyftpdlib.servers import FTPServer


class ReadyTlsDtpHandler(TLS_DTPHandler):
    """pyftpdlib 1.5.7 closes a passive data connection that turns readable
    before the transfer command arrives; a client that starts the data
    channel's TLS handshake right after connecting (libcurl does) makes it
    readable. Keep reading while that handshake is pending."""

    def readable(self):
        if getattr(self, "_ssl_accepting", False) or getattr(self, "_ssl_want_read", False):
            return True
        return super().readable()


HOSTILE_NAMES = ["..", ".", "../escape.txt", "a/b.txt", "/etc/passwd", "back\\slash.txt", "nul\x00byte.txt", ""]


class HostileFS(AbstractedFS):
    """Adds entries no honest server lists to the root's listings."""

    def _at_root(self, basedir):
        return os.path.realpath(basedir) == os.path.realpath(self.root)

    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        yield from super().format_mlsx(basedir, listing, perms, facts, ignore_err)
        if self._at_root(basedir):
            for name in HOSTILE_NAMES:
                yield ("type=file;size=4;modify=20240601120000; %s\r\n" % name).encode("utf8")

    def format_list(self, basedir, listing, ignore_err=True):
        yield from super().format_list(basedir, listing, ignore_err)
        if self._at_root(basedir):
            for name in HOSTILE_NAMES:
                yield ("-rw-r--r--   1 owner    group           4 Jun 01 12:00 %s\r\n" % name).encode("utf8")


def make_handler(args):
    base = TLS_FTPHandler if args.cert else FTPHandler
    attrs = {}
    if args.cert:
        attrs.update(
            certfile=args.cert,
            keyfile=args.key,
            tls_control_required=True,
            tls_data_required=True,
            dtp_handler=ReadyTlsDtpHandler,
        )
        if args.tls13_only:
            from OpenSSL import SSL

            attrs["ssl_options"] = (
                base.ssl_options | SSL.OP_NO_TLSv1 | SSL.OP_NO_TLSv1_1 | SSL.OP_NO_TLSv1_2
            )
    if args.no_mlsd:
        attrs["proto_cmds"] = {k: v for k, v in base.proto_cmds.items() if k not in ("MLSD", "MLST")}
    if args.hostile_names:
        attrs["abstracted_fs"] = HostileFS
    handler = type("TestHandler", (base,), attrs)

    if args.no_rename_over:
        plain_rnto = handler.ftp_RNTO

        def ftp_RNTO(self, path):
            if self._rnfr and os.path.lexists(path):
                self._rnfr = None
                self.respond("550 Rename onto an existing file is not allowed.")
                return None
            return plain_rnto(self, path)

        handler.ftp_RNTO = ftp_RNTO

    if args.stray_reply_on_refusal:
        plain_respond = handler.respond

        def respond(self, resp, *rest, **named):
            plain_respond(self, resp, *rest, **named)
            channel = self.data_channel
            if resp[:1] in ("4", "5") and channel is not None and not channel.transfer_finished:
                channel._resp = ("226 Transfer complete.", logger.debug)
                channel.close()

        handler.respond = respond
    return handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--perm", default="elradfmwMT")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-mlsd", action="store_true")
    parser.add_argument("--tls13-only", action="store_true")
    parser.add_argument("--no-rename-over", action="store_true")
    parser.add_argument("--hostile-names", action="store_true")
    parser.add_argument("--stray-reply-on-refusal", action="store_true")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm=args.perm)
    handler = make_handler(args)
    handler.authorizer = authorizer
    handler.banner = "tarnwick test server ready."
    handler.auth_failed_timeout = 0  # a refused login answers at once

    server = FTPServer(("127.0.0.1", 0), handler)
    pending = {"drop": False}

    def on_usr1(_signum, _frame):
        pending["drop"] = True

    def drop_sessions():
        if not pending["drop"]:
            return
        pending["drop"] = False
        sessions = [h for h in list(server.ioloop.socket_map.values()) if isinstance(h, FTPHandler)]
        for session in sessions:
            session.close()
        print("DROPPED %d" % len(sessions), flush=True)

    signal.signal(signal.SIGUSR1, on_usr1)
    server.ioloop.call_every(0.02, drop_sessions)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
