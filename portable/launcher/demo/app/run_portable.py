"""Demo application server of the Torvanel PLM portable edition.

Stands in for the real application server in the demo portable folder: it
checks that the database answers, serves the info endpoint that the launcher
waits for and the page that the launcher opens, and ends when the page's
Shut Down button is pressed. Standard library only.

    python3 run_portable.py --port <appPort> --mongo-port <dbPort>

Exit statuses: 0 after Shut Down (or an interrupt), 1 the port can't be
listened on, 2 bad command line or the runtime's site-packages missing from
PYTHONPATH, 3 the database does not answer.
"""

import argparse
import datetime
import html
import json
import os
import platform
import socket
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "1.0.0"
DATABASE_WAIT_SECONDS = 10.0


def log(message):
    print(f"[demo server] {message}", file=sys.stderr, flush=True)


try:
    import torvanel_demo_runtime  # from <runtime>/site-packages
except ImportError:
    log("error: the runtime's site-packages folder is not on PYTHONPATH")
    sys.exit(2)


def database_answers(port, timeout=1.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for_database(port, limit):
    deadline = time.monotonic() + limit
    while not database_answers(port):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.25)
    return True


PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Torvanel PLM</title>
<style>
  body {{ font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif;
         margin: 0; background: #eef1f5; color: #1d2733; }}
  header {{ background: #1f4e79; color: #fff; padding: 18px 32px; }}
  header h1 {{ margin: 0; font-size: 26px; }}
  header p {{ margin: 4px 0 0; opacity: .85; }}
  main {{ max-width: 760px; margin: 28px auto; background: #fff;
         border-radius: 8px; padding: 24px 32px;
         box-shadow: 0 1px 4px rgba(0,0,0,.12); }}
  dl {{ display: grid; grid-template-columns: 11em 1fr; gap: 10px 16px; }}
  dt {{ font-weight: bold; }}
  dd {{ margin: 0; word-break: break-all; }}
  code {{ background: #f2f4f7; padding: 1px 4px; border-radius: 3px; }}
  .ok {{ color: #1b7f3b; }} .bad {{ color: #b3261e; }}
  button {{ font-size: 16px; padding: 8px 22px; border: 0; border-radius: 5px;
           background: #b3261e; color: #fff; cursor: pointer; }}
  button:disabled {{ background: #9aa3ad; cursor: default; }}
  #status {{ margin-top: 14px; font-weight: bold; }}
  .note {{ color: #5b6673; font-size: 13px; }}
</style>
</head>
<body>
<header>
  <h1>Torvanel PLM</h1>
  <p>Portable edition &middot; demo application server {version}</p>
</header>
<main>
  <dl>
    <dt>Database</dt>
    <dd><code id="database">{database}</code>
        <span class="{db_class}">({db_state})</span></dd>
    <dt>Application</dt>
    <dd><code>{application}</code></dd>
    <dt>Started</dt>
    <dd>{started} &middot; server process {pid}</dd>
    <dt>Python</dt>
    <dd>{python} <code>{executable}</code></dd>
    <dt>Runtime</dt>
    <dd>{runtime}<br><code>{runtime_location}</code></dd>
  </dl>
  <button id="shutdown" type="button">Shut Down</button>
  <p id="status" role="status"></p>
  <p class="note">This demo server stands in for the Torvanel PLM application
  server. Shut Down ends it; the launcher then stops the database.</p>
</main>
<script>
  const button = document.getElementById("shutdown");
  const status = document.getElementById("status");
  button.addEventListener("click", async () => {{
    button.disabled = true;
    status.textContent = "Shutting down\\u2026";
    try {{
      const answer = await fetch("/api/portable/shutdown", {{
        method: "POST",
        headers: {{ "Content-Type": "application/json" }},
        body: "{{}}",
      }});
      if (!answer.ok) throw new Error("HTTP " + answer.status);
      status.textContent =
        "Torvanel PLM has shut down. You can close this window.";
    }} catch (error) {{
      status.textContent = "Shut Down failed: " + error.message;
      button.disabled = false;
    }}
  }});
</script>
</body>
</html>
"""


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, mongo_port):
        super().__init__(("127.0.0.1", port), Handler)
        self.port = port
        self.mongo_port = mongo_port
        self.started = datetime.datetime.now().astimezone()

    def info(self):
        return {
            "app": "Torvanel PLM",
            "edition": "portable demo",
            "version": VERSION,
            "port": self.port,
            "mongoPort": self.mongo_port,
            "pid": os.getpid(),
            "startedAt": self.started.isoformat(timespec="seconds"),
        }

    def page(self):
        answering = database_answers(self.mongo_port)
        values = {
            "version": VERSION,
            "database": f"127.0.0.1:{self.mongo_port}",
            "db_class": "ok" if answering else "bad",
            "db_state": "answering" if answering else "not answering",
            "application": f"http://127.0.0.1:{self.port}",
            "started": self.started.strftime("%Y-%m-%d %H:%M:%S"),
            "pid": os.getpid(),
            "python": platform.python_version(),
            "executable": sys.executable,
            "runtime": torvanel_demo_runtime.NAME,
            "runtime_location": torvanel_demo_runtime.location(),
        }
        return PAGE.format(**{k: html.escape(str(v)) for k, v in values.items()})

    def stop_soon(self):
        # shutdown() waits for serve_forever to return, so it can't run on
        # the request's own thread while that one is still answering.
        threading.Thread(target=self.shutdown, daemon=True).start()


class Handler(BaseHTTPRequestHandler):
    server_version = f"TorvanelPLMDemo/{VERSION}"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/portable/info":
            self.answer(HTTPStatus.OK, "application/json",
                        json.dumps(self.server.info()))
        elif path == "/portable":
            self.answer(HTTPStatus.OK, "text/html; charset=utf-8",
                        self.server.page())
        elif path == "/":
            self.send_response(HTTPStatus.FOUND)
            self.send_header("Location", "/portable")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/api/portable/shutdown":
            self.answer(HTTPStatus.METHOD_NOT_ALLOWED, "text/plain",
                        "use POST\n", [("Allow", "POST")])
        else:
            self.answer(HTTPStatus.NOT_FOUND, "text/plain", "not found\n")

    def do_POST(self):
        if self.path.split("?", 1)[0] != "/api/portable/shutdown":
            self.answer(HTTPStatus.NOT_FOUND, "text/plain", "not found\n")
            return
        # A JSON body makes a cross-site form unable to post here without
        # the browser asking first, which this server never allows.
        content_type = self.headers.get("Content-Type", "")
        if not content_type.startswith("application/json"):
            self.answer(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "text/plain",
                        "expected application/json\n")
            return
        self.answer(HTTPStatus.OK, "application/json",
                    json.dumps({"shuttingDown": True}))
        log("Shut Down requested from the page")
        self.server.stop_soon()

    def answer(self, status, content_type, body, headers=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


def port_number(text):
    port = int(text)
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port number")
    return port


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=port_number, required=True)
    parser.add_argument("--mongo-port", type=port_number, required=True)
    args = parser.parse_args(argv)

    log(f"Torvanel PLM demo server {VERSION}, Python "
        f"{platform.python_version()}, pid {os.getpid()}")
    if not wait_for_database(args.mongo_port, DATABASE_WAIT_SECONDS):
        log(f"error: the database at 127.0.0.1:{args.mongo_port} does not "
            f"answer after {DATABASE_WAIT_SECONDS:g} s")
        return 3
    log(f"database answers at 127.0.0.1:{args.mongo_port}")

    try:
        server = DemoServer(args.port, args.mongo_port)
    except OSError as error:
        log(f"error: cannot listen on 127.0.0.1:{args.port}: {error.strerror}")
        return 1
    log(f"serving http://127.0.0.1:{args.port}/portable")
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    log("stopped")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # Ctrl+C in the launcher's console
        log("interrupted")
        sys.exit(0)
