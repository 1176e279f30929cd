#!/usr/bin/env python3
"""A small HTTPS/1.1 server for tests: answers from a JSON table and records each request.

usage: https_standin.py CERT KEY ROUTES_JSON LOG_JSONL
CERT and KEY "-" serve plain HTTP instead.
ROUTES_JSON maps a path to {"status": int, "headers": {..}, "body": str, "delay": seconds}.
The path "/echo" answers 200 with the request as JSON. Prints the port on the first line.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, routes_path, log_path = sys.argv[1:5]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with open(log_path, "a") as log:
            log.write(json.dumps(record) + "\n")
        with open(routes_path) as f:
            routes = json.load(f)
        if self.path == "/echo":
            route = {"status": 200, "headers": {"content-type": "application/json"}, "body": json.dumps(record)}
        else:
            route = routes.get(self.path.split("?")[0], {"status": 404, "body": "not found"})
        time.sleep(route.get("delay", 0))
        data = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cert != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
