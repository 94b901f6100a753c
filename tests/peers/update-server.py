#!/usr/bin/env python3
"""A stand-in for the update host: HTTPS on 127.0.0.1 with a given certificate, serving the files
of one folder. Prints its port, then serves until stdin closes.

  update-server.py FOLDER CERT KEY

Besides plain files: /status/404 answers that status; /redirect-http/NAME redirects to NAME over
plain http; /redirect/NAME redirects to NAME over https; /unsized/NAME sends NAME without a
Content-Length (the body ends when the connection closes); /trickle/N announces N bytes and sends
2 of them a second, and prints "trickling" on stdout when it starts.
"""
import http.server
import os
import ssl
import sys
import threading
import time

folder, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send_file(self, name, sized=True):
        path = os.path.join(folder, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if sized:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        parts = self.path.split("/", 2)
        if self.path.startswith("/status/"):
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/redirect-http/"):
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{port}/{parts[2]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", f"https://127.0.0.1:{port}/{parts[2]}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/trickle/"):
            self.send_response(200)
            self.send_header("Content-Length", parts[2])
            self.end_headers()
            print("trickling", flush=True)
            try:
                for _ in range(int(parts[2]) // 2):
                    self.wfile.write(b"  ")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
        elif self.path.startswith("/unsized/"):
            self.send_file(parts[2], sized=False)
        else:
            self.send_file(self.path)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
