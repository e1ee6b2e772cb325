"""HTTPS download site for the updater's tests, on 127.0.0.1 only.

usage: update_server.py DIR

Makes a throwaway CA (DIR/ca.pem) and a server certificate for localhost and
127.0.0.1 with the openssl program, serves GET from DIR/docs, and writes its
port to DIR/port once it listens. Every request is appended to
DIR/requests.log as one JSON line {"path", "user_agent", "cache_control"}.

Behaviour the test switches on with files in DIR:
  redirects.json  {path: location}  answer 302 with that Location
  cut.json        {path: bytes}     announce the whole length, send only
                                    that many bytes, then drop the connection
  hold            one path a line   answer these only once DIR/release exists
"""

import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
DOCS = os.path.join(DIR, "docs")
LOG_LOCK = threading.Lock()


def make_certificates():
    def run(*args):
        subprocess.run(args, check=True, capture_output=True)

    d = DIR
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=Tarnwick update test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=localhost", "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr")
    with open(f"{d}/san.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/san.ext", "-out", f"{d}/server.pem")


def read_json(name):
    try:
        with open(os.path.join(DIR, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with LOG_LOCK, open(os.path.join(DIR, "requests.log"), "a") as log:
            log.write(json.dumps({"path": path, "user_agent": self.headers.get("User-Agent", ""),
                                  "cache_control": self.headers.get("Cache-Control", "")}) + "\n")
        try:
            with open(os.path.join(DIR, "hold")) as f:
                held = path in f.read().split()
        except FileNotFoundError:
            held = False
        if held:
            deadline = time.time() + 120
            while not os.path.exists(os.path.join(DIR, "release")) and time.time() < deadline:
                time.sleep(0.02)

        location = read_json("redirects.json").get(path)
        if location:
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.join(DOCS, path.lstrip("/"))
        if not os.path.isfile(file):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(file, "rb") as f:
            body = f.read()
        cut = read_json("cut.json").get(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if cut is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:cut])
        self.wfile.flush()
        self.close_connection = True
        self.connection.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        # The handshake happens here, on the request's own thread, so a client
        # that never speaks cannot hold up the others.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    os.makedirs(DOCS, exist_ok=True)
    make_certificates()
    server = Server(("127.0.0.1", 0), Handler)
    server.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
    with open(os.path.join(DIR, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
    server.serve_forever()


main()
