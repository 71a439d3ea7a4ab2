#!/usr/bin/env python3
"""Services of a hostile machine on the launcher's first ports.

    foreign-services.py READY_FILE

8765 answers 200 to every request, as a running instance would, and 27517
accepts connections and closes them. Creates READY_FILE once both listen,
then serves until it is ended. scripts/hostile-ctest.sh runs it in a
network namespace of its own beside the Linux suite.
"""

import http.server
import socket
import sys
import threading


class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"app":"foreign","ready":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: foreign-services.py READY_FILE")
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 8765), Answer)
    database = socket.create_server(("127.0.0.1", 27517))
    threading.Thread(target=web.serve_forever, daemon=True).start()
    open(sys.argv[1], "w").close()
    while True:
        database.accept()[0].close()


if __name__ == "__main__":
    main()
