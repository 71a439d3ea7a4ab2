#!/usr/bin/python3
"""A throwaway RFC 3161 timestamp authority on loopback, for the release test.

usage: timestamp-authority.py CONFIG WORKDIR PORTFILE

Answers every POST of an application/timestamp-query with the reply of
`openssl ts -reply -config CONFIG` (the TSA section names the signing
certificate, its key and the policy). Queries and replies pass through
files in WORKDIR. Listens on a free port of 127.0.0.1 and writes its number
to PORTFILE once it accepts connections; runs until killed.
"""
import http.server
import os
import socketserver
import subprocess
import sys
import tempfile

config, workdir, portfile = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        with tempfile.TemporaryDirectory(dir=workdir) as scratch:
            query_file = os.path.join(scratch, "query.tsq")
            reply_file = os.path.join(scratch, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config,
                 "-queryfile", query_file, "-out", reply_file],
                capture_output=True)
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_file, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        sys.stderr.write("tsa: " + (format % args) + "\n")


class Server(http.server.HTTPServer):
    # HTTPServer's own bind asks the resolver for the host's name, which may
    # wait long on a machine without DNS.
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server(("127.0.0.1", 0), Handler)
with open(portfile + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".new", portfile)
server.serve_forever()
