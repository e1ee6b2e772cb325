"""An SMTP server on 127.0.0.1 for the notifier tests (Debian's aiosmtpd).

    smtp_server.py OUT_DIR MODE [CERT KEY USER PASSWORD]

MODE "tls": STARTTLS required before anything else, AUTH (PLAIN/LOGIN)
required, only USER/PASSWORD accepted. MODE "plain": no TLS, no login.

Writes OUT_DIR/port once listening. Every accepted connection appends a line
to OUT_DIR/connections before the greeting goes out. Every message is kept as
OUT_DIR/message-N.eml and described, as Python's email package reads it, in
OUT_DIR/message-N.json (written last, by rename, so a reader never sees half).
"""

import asyncio
import base64
import json
import os
import re
import ssl
import sys
from email import policy
from email.parser import BytesParser

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

out_dir, mode = sys.argv[1], sys.argv[2]
tls = mode == "tls"
if tls:
    cert, key, user, password = sys.argv[3:7]


def write_atomically(name, data):
    tmp = os.path.join(out_dir, name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, os.path.join(out_dir, name))


def describe(raw, envelope, session):
    msg = BytesParser(policy=policy.default).parsebytes(raw)
    header_block = raw.split(b"\r\n\r\n", 1)[0].decode("ascii", "replace")
    raw_subject = re.search(r"^Subject: ([^\r\n]*(?:\r\n[ \t][^\r\n]*)*)", header_block, re.M).group(1)
    words = re.findall(r"=\?([^?]+)\?([bBqQ])\?([^?]*)\?=", raw_subject)
    words_decode_alone = True
    for charset, _, text in words:
        try:
            base64.b64decode(text, validate=True).decode(charset, "strict")
        except Exception:
            words_decode_alone = False
    parts = []
    for part in msg.walk():
        if part.get_content_maintype() == "multipart":
            continue
        parts.append({
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "content": part.get_content(),
        })
    return {
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "tls": session.ssl is not None,
        "authenticated": bool(session.authenticated),
        "raw_subject": raw_subject,
        "subject": str(msg["subject"]),
        "from": str(msg["from"]),
        "to": str(msg["to"]),
        "content_type": msg.get_content_type(),
        "has_date": msg["date"] is not None,
        "parts": parts,
        "encoded_words": [len("=?%s?%s?%s?=" % w) for w in words],
        "encoded_words_decode_alone": words_decode_alone,
        "longest_header_line": max(len(line) for line in header_block.split("\r\n")),
    }


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        name = "message-%d" % self.count
        raw = envelope.original_content
        write_atomically(name + ".eml", raw)
        write_atomically(name + ".json",
                         json.dumps(describe(raw, envelope, session), ensure_ascii=False).encode("utf-8"))
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == user.encode() and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False)


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        with open(os.path.join(out_dir, "connections"), "a") as f:
            f.write("connection\n")
        super().connection_made(transport)


handler = Handler()


def factory():
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        return CountingSMTP(handler, hostname="localhost", require_starttls=True, tls_context=context,
                            authenticator=authenticator, auth_required=True, auth_require_tls=True)
    return CountingSMTP(handler, hostname="localhost")


loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
write_atomically("port", str(server.sockets[0].getsockname()[1]).encode())
loop.run_forever()
