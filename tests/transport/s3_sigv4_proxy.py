#!/usr/bin/python3
"""A signature-checking front for an S3 test server.

s3rver accepts any signature, so on its own it proves nothing about whether
Amazon S3 would accept our requests. This proxy recomputes every request's
AWS Signature Version 4 with botocore's own S3 signer, checks the encodings S3
re-derives on its side (path, query, payload hash, signed x-amz-* headers, the
URL-encoded copy source), and answers a mismatch the way S3 does (403
SignatureDoesNotMatch). Requests that pass are forwarded to the real server
(unchanged but for the copy source, see below) and its answer relayed.

Every checked request adds one JSON line to --record: method, raw target,
copy source, verdict and, on failure, the reason.

Two things s3rver lacks are played the way S3 does them: UploadPartCopy (a
part copied from a byte range of another object), and with --copy-limit N,
CopyObject's refusal of a source larger than N bytes (S3's limit is 5 GiB).

Listings whose prefix starts with "hostile/" get three extra keys that a
careless client would turn into paths outside the listed folder ("..", "."
and an empty segment): s3rver itself normalises such keys away on upload.

Run with Debian's interpreter (/usr/bin/python3), which has botocore.
"""

import argparse
import hashlib
import http.client
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]*)/s3/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$"
)
UNRESERVED = "-_.~"
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection"}


def strictly_encoded(text):
    """Whether `text` is already in S3's canonical percent-encoding."""
    return quote(unquote(text), safe=UNRESERVED) == text


def check(method, target, headers, body, access_key, secret_key):
    """None when S3 would accept the request, else the reason it would not."""
    auth = headers.get("authorization", "")
    m = AUTH_RE.match(auth)
    if not m:
        return "malformed Authorization header: %r" % auth
    key, day, region, signed, signature = m.groups()
    if key != access_key:
        return "unknown access key %r" % key
    amz_date = headers.get("x-amz-date", "")
    if not amz_date.startswith(day):
        return "x-amz-date %r does not match the credential scope %s" % (amz_date, day)
    signed_names = signed.split(";")
    if signed_names != sorted(signed_names):
        return "SignedHeaders not sorted: %s" % signed
    for name in ("host", "x-amz-date", "x-amz-content-sha256"):
        if name not in signed_names:
            return "%s is not signed" % name
    for name in headers:
        if name.startswith("x-amz-") and name not in signed_names:
            return "%s is sent but not signed" % name
    payload = headers.get("x-amz-content-sha256", "")
    if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(body).hexdigest():
        return "x-amz-content-sha256 %r is not the body's SHA-256" % payload

    parts = urlsplit(target)
    for segment in parts.path.split("/"):
        if not strictly_encoded(segment):
            return "path segment %r is not canonically encoded" % segment
    if parts.query:
        names = []
        for pair in parts.query.split("&"):
            name, eq, value = pair.partition("=")
            if not eq:
                return "query parameter %r has no '='" % pair
            if not (strictly_encoded(name) and strictly_encoded(value)):
                return "query parameter %r is not canonically encoded" % pair
            names.append(name)
        if names != sorted(names):
            return "query parameters not sorted: %s" % parts.query

    source = headers.get("x-amz-copy-source")
    if source is not None:
        # S3 URL-decodes the copy source; a raw "+" would come out as a space.
        if not all(strictly_encoded(segment) for segment in source.lstrip("/").split("/")):
            return "x-amz-copy-source %r is not URL-encoded" % source

    request = AWSRequest(
        method=method,
        url="http://%s%s" % (headers.get("host", ""), target),
        headers={name: headers[name] for name in signed_names if name in headers},
        data=body,
    )
    request.context["timestamp"] = amz_date
    signer = S3SigV4Auth(Credentials(access_key, secret_key), "s3", region)
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if expected != signature:
        return "signature mismatch; botocore's canonical request:\n" + canonical
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the record file says what happened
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

    def _handle(self):
        cfg = self.server.cfg
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        body = self._read_body()
        length = self.headers.get("Content-Length")
        if length is not None and len(body) < int(length):
            # The client broke the request off; nothing reached the server.
            self.close_connection = True
            return
        headers = {name.lower(): value for name, value in self.headers.items()}
        reason = check(self.command, self.path, headers, body, cfg.access_key, cfg.secret_key)
        with self.server.record_lock:
            with open(cfg.record, "a", encoding="utf-8") as out:
                out.write(json.dumps({"method": self.command, "target": self.path,
                                      "copy_source": headers.get("x-amz-copy-source"), "ok": reason is None,
                                      "reason": reason}) + "\n")
        if reason is not None:
            reply = (
                '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SignatureDoesNotMatch</Code>'
                "<Message>The request signature we calculated does not match the signature you provided. "
                "Check your key and signing method.</Message></Error>"
            ).encode()
            self.send_response(403)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply)
            return

        if self.command == "PUT" and "x-amz-copy-source" in headers and self._play_copy(headers):
            return

        upstream = http.client.HTTPConnection(cfg.upstream_host, cfg.upstream_port, timeout=300)
        try:
            forward = {n: v for n, v in self.headers.items() if n.lower() not in HOP_BY_HOP and n.lower() != "expect"}
            for name in list(forward):
                if name.lower() == "x-amz-copy-source":
                    # s3rver reads this header with JavaScript's decodeURI, which
                    # leaves %2B, %3A and the like encoded; hand it the decoded
                    # key in the form decodeURI undoes, as S3 itself decodes it.
                    forward[name] = quote(unquote(forward[name]), safe="/;,?:@&=+$#-_.!~*'()")
            forward["Content-Length"] = str(len(body))
            upstream.request(self.command, self.path, body=body, headers=forward)
            response = upstream.getresponse()
            payload = response.read()
            payload = self._add_hostile_keys(payload)
            self.send_response(response.status, response.reason)
            for name, value in response.getheaders():
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                    self.send_header(name, value)
            if self.command == "HEAD":
                self.send_header("Content-Length", response.getheader("Content-Length", "0"))
            else:
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(payload)
        finally:
            upstream.close()

    def _upstream(self, method, path, headers=None, body=None):
        cfg = self.server.cfg
        connection = http.client.HTTPConnection(cfg.upstream_host, cfg.upstream_port, timeout=300)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def _xml_reply(self, status, xml):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n' + xml).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _play_copy(self, headers):
        """UploadPartCopy, or a too-large CopyObject; True when answered here."""
        source = quote(unquote(headers["x-amz-copy-source"]), safe="/")
        if not source.startswith("/"):
            source = "/" + source
        query = dict(pair.partition("=")[::2] for pair in urlsplit(self.path).query.split("&") if pair)
        if "uploadId" in query:
            status, _, data = self._upstream("GET", source, {"Range": headers.get("x-amz-copy-source-range", "")})
            if status not in (200, 206):
                self._xml_reply(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist."
                                     "</Message></Error>")
                return True
            status, answer, _ = self._upstream("PUT", self.path, {"Content-Length": str(len(data))}, data)
            self._xml_reply(status, "<CopyPartResult><LastModified>2024-06-01T12:00:00.000Z</LastModified>"
                                    "<ETag>%s</ETag></CopyPartResult>" % answer.get("ETag", ""))
            return True
        limit = self.server.cfg.copy_limit
        if limit:
            status, answer, _ = self._upstream("HEAD", source)
            if status == 200 and int(answer.get("Content-Length", "0")) > limit:
                self._xml_reply(400, "<Error><Code>InvalidRequest</Code><Message>The specified copy source is "
                                     "larger than the maximum allowable size for a copy source: %d</Message></Error>"
                                % limit)
                return True
        return False

    def _add_hostile_keys(self, payload):
        parts = urlsplit(self.path)
        prefix = ""
        for pair in parts.query.split("&"):
            name, _, value = pair.partition("=")
            if name == "prefix":
                prefix = unquote(value)
        if self.command != "GET" or "hostile/" not in prefix or b"</ListBucketResult>" not in payload:
            return payload
        extra = "".join(
            "<Contents><Key>%s%s</Key><LastModified>2024-06-01T12:00:00.000Z</LastModified>"
            "<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>0</Size>"
            "<StorageClass>STANDARD</StorageClass></Contents>" % (prefix, key)
            for key in ("../escape.txt", "a//b.txt", "./dot.txt")
        )
        return payload.replace(b"</ListBucketResult>", extra.encode() + b"</ListBucketResult>")

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True, help="host:port of the S3 server")
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--record", required=True, help="file that gets one JSON line per request")
    parser.add_argument("--copy-limit", type=int, default=0, help="largest CopyObject source, in bytes")
    cfg = parser.parse_args()
    cfg.upstream_host, _, port = cfg.upstream.rpartition(":")
    cfg.upstream_port = int(port)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.cfg = cfg
    server.record_lock = threading.Lock()
    print("sigv4 proxy listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
