#!/usr/bin/env python3
"""A loopback HTTP server for the benchmark that closes every connection after N MiB of body.

Usage: drop_server.py PORT FILE DROP_MIB
Serves FILE at /file.bin with HEAD, Range (single range) and Accept-Ranges. Each response body
stops after DROP_MIB MiB and the connection is closed, so clients must reconnect and resume.
"""
import os
import re
import socketserver
import sys
from http.server import BaseHTTPRequestHandler

PORT, PATH, DROP = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) * 1024 * 1024
SIZE = os.path.getsize(PATH)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _head(self):
        start, end, status = 0, SIZE - 1, 200
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                start = int(m.group(1))
                end = min(int(m.group(2)), SIZE - 1) if m.group(2) else SIZE - 1
            else:
                start = max(SIZE - int(m.group(2)), 0)
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{SIZE}")
        self.end_headers()
        return start, end

    def do_HEAD(self):
        self._head()

    def do_GET(self):
        start, end = self._head()
        left = min(end - start + 1, DROP)
        with open(PATH, "rb") as f:
            f.seek(start)
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
