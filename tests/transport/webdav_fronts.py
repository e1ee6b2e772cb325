#!/usr/bin/python3
"""Fronts for the WebDAV tests, in front of `rclone serve webdav`.

--mode digest: asks for HTTP digest authentication (RFC 7616, MD5, qop=auth)
and refuses basic; a request whose digest checks out is forwarded to the
upstream server with the upstream's own basic credentials, and its answer
relayed. rclone serve webdav speaks basic only, so this is how the digest
scheme meets a real WebDAV server.

--mode hostile: answers every PROPFIND of the folder /dav/ itself with hrefs
that a careless client would turn into paths outside that folder, beside two
good ones.
"""

import argparse
import base64
import hashlib
import http.client
import os
import re
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REALM = "tarnwick test"
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection",
              "authorization", "expect"}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # --- digest -----------------------------------------------------------
    def _digest_ok(self):
        cfg = self.server.cfg
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Digest "):
            return False
        fields = {k: a or b for k, a, b in re.findall(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', auth[7:])}
        if fields.get("username") != cfg.user or fields.get("realm") != REALM:
            return False
        if fields.get("nonce") not in self.server.nonces or fields.get("qop") != "auth":
            return False
        ha1 = md5("%s:%s:%s" % (cfg.user, REALM, cfg.password))
        ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
        expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, fields["nonce"], fields.get("nc", ""), fields.get("cnonce", ""),
                                               ha2))
        return expected == fields.get("response") and fields.get("uri") == self.path

    def _digest(self):
        body = self._body()
        if not self._digest_ok():
            nonce = os.urandom(16).hex()
            self.server.nonces.add(nonce)
            challenge = 'Digest realm="%s", qop="auth", algorithm=MD5, nonce="%s"' % (REALM, nonce)
            self._reply(401, b"digest required", [("WWW-Authenticate", challenge)])
            return
        cfg = self.server.cfg
        upstream = http.client.HTTPConnection("127.0.0.1", cfg.upstream_port, timeout=120)
        try:
            headers = {n: v for n, v in self.headers.items() if n.lower() not in HOP_BY_HOP}
            headers["Content-Length"] = str(len(body))
            headers["Authorization"] = "Basic " + base64.b64encode(cfg.upstream_credentials.encode()).decode()
            # Host stays ours: the server checks a MOVE's Destination against it.
            upstream.request(self.command, self.path, body=body, headers=headers)
            response = upstream.getresponse()
            payload = response.read()
            relay = [(n, v) for n, v in response.getheaders() if n.lower() not in HOP_BY_HOP | {"content-length"}]
            self._reply(response.status, payload, relay)
        finally:
            upstream.close()

    # --- hostile ----------------------------------------------------------
    def _hostile(self):
        self._body()
        if self.command != "PROPFIND":
            self._reply(405)
            return
        port = self.server.server_address[1]
        hrefs = ["/dav/", "/dav/ok.txt", "http://127.0.0.1:%d/dav/absolute.txt" % port, "/dav/../escape.txt",
                 "/other/x.txt", "/dav/a%2F..%2Fb.txt", "/dav/%2E%2E", "/dav/sub/deeper.txt", "/dav/nul%00.txt"]
        if self.headers.get("Depth") == "0":
            hrefs = ["/dav/"]
        entries = "".join(
            "<D:response><D:href>%s</D:href><D:propstat><D:prop>%s<D:getcontentlength>1</D:getcontentlength>"
            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            % (href, "<D:resourcetype><D:collection/></D:resourcetype>" if href.endswith("/") else "<D:resourcetype/>")
            for href in hrefs
        )
        body = ('<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">%s</D:multistatus>'
                % entries).encode()
        self._reply(207, body, [("Content-Type", "application/xml; charset=utf-8")])

    def _handle(self):
        if self.server.cfg.mode == "digest":
            self._digest()
        else:
            self._hostile()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PROPFIND = do_MKCOL = do_MOVE = do_COPY = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["digest", "hostile"], required=True)
    parser.add_argument("--upstream-port", type=int, default=0)
    parser.add_argument("--upstream-credentials", default="")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    cfg = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.cfg = cfg
    server.nonces = set()
    print("webdav front listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
