"""An HTTP front for an S3 test server that answers some requests with the
service's own transient errors instead of forwarding them.

usage: fault_proxy.py UPSTREAM_PORT RULES_FILE

RULES_FILE is read again for every request; each line is
    METHOD COUNT STATUS
and makes the next COUNT requests with that method ("*": any; COUNT -1:
every one) answer STATUS (503 SlowDown or 500 InternalError, with S3's XML
error body). Counts are kept per line while the proxy runs; an empty or
missing file forwards everything. Every answered fault prints
"fault METHOD PATH STATUS" on stdout; the first line is
"listening on 127.0.0.1:PORT".

Run with Debian's interpreter (/usr/bin/python3).
"""

import http.client
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection",
              "expect", "content-length"}
ERRORS = {
    503: ("SlowDown", "Please reduce your request rate."),
    500: ("InternalError", "We encountered an internal error. Please try again."),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def _fault(self):
        """The status to answer instead of forwarding, or None."""
        server = self.server
        with server.lock:
            try:
                with open(server.rules, encoding="utf-8") as f:
                    lines = f.read().splitlines()
            except OSError:
                return None
            for line in lines:
                fields = line.split()
                if len(fields) != 3 or fields[0] not in (self.command, "*"):
                    continue
                count, status = int(fields[1]), int(fields[2])
                used = server.used.get(line, 0)
                if count >= 0 and used >= count:
                    continue
                server.used[line] = used + 1
                return status
        return None

    def _handle(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        body = self._read_body()
        status = self._fault()
        if status is not None:
            code, message = ERRORS.get(status, ("InternalError", "We encountered an internal error."))
            payload = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                       "<Resource>%s</Resource><RequestId>FAULT</RequestId></Error>"
                       % (code, message, self.path.split("?")[0])).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
            with self.server.lock:
                print("fault %s %s %d" % (self.command, self.path, status), flush=True)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        if body or self.command in ("PUT", "POST"):
            headers["Content-Length"] = str(len(body))
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream, timeout=300)
        try:
            upstream.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                             headers=headers)
            response = upstream.getresponse()
            data = response.read()
            self.send_response(response.status, response.reason)
            for name, value in response.getheaders():
                if name.lower() not in HOP_BY_HOP:
                    self.send_header(name, value)
            if self.command == "HEAD":
                self.send_header("Content-Length", response.getheader("Content-Length", "0"))
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
        finally:
            upstream.close()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.upstream = int(sys.argv[1])
    server.rules = sys.argv[2]
    server.lock = threading.Lock()
    server.used = {}
    print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
