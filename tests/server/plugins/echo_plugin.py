#!/usr/bin/env python3
# A test plug-in: serves its page on the loopback port it is given, echoes what reached it,
# calls the server's plug-in API with its token, and keeps a child of its own running.
import json
import os
import subprocess
import sys
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
port, server_port, token, data = int(args["--port"]), int(args["--server-port"]), args["--token"], args["--data"]

# A grandchild: it must end with the server as well.
subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)", "grandchild-of", os.getcwd()])


def api(method, path):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (server_port, path), method=method,
                                 headers={"X-Plugin-Token": token}, data=b"" if method == "POST" else None)
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def send(self, status, body, ctype="application/json", extra=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/whoami":
            info = {"token": token, "port": port, "data": data, "cwd": os.getcwd(),
                    "data_exists": os.path.isdir(data), "headers": dict(self.headers), "target": self.path}
            self.send(200, json.dumps(info).encode())
        elif self.path == "/folders":
            self.send(200, api("GET", "/pluginapi/folders").encode())
        elif self.path == "/rescan":
            self.send(200, api("POST", "/pluginapi/rescan").encode())
        elif self.path == "/go":
            self.send(302, b"", None, [("Location", "/landing")])
        elif self.path == "/untyped":
            self.send(200, b"untyped", None)
        elif self.path == "/crash":
            self.send(200, b"bye", "text/plain")
            self.wfile.flush()
            os._exit(3)
        else:
            self.send(200, ("<p>echo page at %s</p>" % self.path).encode(), "text/html; charset=utf-8")


stamp = time.strftime("%H:%M:%S") + ".000"
print("[%s] [INFO] [echo] listening on %d" % (stamp, port), flush=True)
print("[%s] [DEBUG] [echo] only at the debug level" % stamp, flush=True)
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
