"""A webhook receiver on 127.0.0.1 for the notifier tests.

    http_receiver.py OUT_DIR

Writes OUT_DIR/port once listening. Every request is recorded as
OUT_DIR/request-N.json (method, path, headers, body as text), written by
rename before the answer goes out. The answer's status is 200 unless
OUT_DIR/status holds another; a 3xx answer points Location at /moved.
"""

import http.server
import json
import os
import sys
import threading

out_dir = sys.argv[1]
lock = threading.Lock()
count = 0


def write_atomically(name, data):
    tmp = os.path.join(out_dir, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, os.path.join(out_dir, name))


class Handler(http.server.BaseHTTPRequestHandler):
    def handle_any(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            count += 1
            n = count
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        write_atomically("request-%d.json" % n, json.dumps(record, ensure_ascii=False).encode("utf-8"))
        status = 200
        status_file = os.path.join(out_dir, "status")
        if os.path.exists(status_file):
            status = int(open(status_file).read().strip())
        answer = b"" if status in (204, 304) or status < 200 else b"receiver says %d" % status
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/moved")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = handle_any
    do_GET = handle_any

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
write_atomically("port", str(server.server_address[1]).encode())
server.serve_forever()
