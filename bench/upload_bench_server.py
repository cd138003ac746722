#!/usr/bin/env python3
"""A loopback upload server that reads and discards each body and answers as
an analysis server would. Prints its port on the first line.

usage: upload_bench_server.py
"""

import json
import socketserver
from http.server import BaseHTTPRequestHandler, HTTPServer


class Discard(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        name = self.headers.get("X-Opforge-Workspace-Name", "")
        body = json.dumps({"ok": True, "stored_path": f"/discarded/{name}", "workspace_name": name}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Discard)
    print(server.server_address[1], flush=True)
    server.serve_forever()
