"""A stand-in for the Docker daemon on a Unix socket of the group docker (mode 0660): every request
is answered with 200 and a JSON body naming its method and target, then the connection closes.

usage: fake_daemon.py <socket path>
"""
import grp
import json
import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps({"method": self.command, "target": self.path}).encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Api-Version", "1.41")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    do_POST = do_GET

    def address_string(self):
        return "client"

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main(path):
    if os.path.lexists(path):
        os.unlink(path)
    server = Server(path, Handler)
    os.chown(path, 0, grp.getgrnam("docker").gr_gid)
    os.chmod(path, 0o660)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1])
