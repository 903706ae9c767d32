#!/usr/bin/env python3
"""A small HTTPS update service for the updater tests.

It listens on 127.0.0.1 with a port chosen by the system and speaks as an HTTP
proxy: curl (pointed at it through https_proxy) opens a CONNECT tunnel, and
the service answers the tunnel itself with TLS, using the certificate made by
the test for the update service's host name. Requests are then served from a
document directory:

  DOCROOT/<path>            the file's bytes (404 when missing)
  DOCROOT/<path>.redirect   a 302 redirect to the URL written in it

Every GET path is appended to the request log. The first line on standard
output is "port N". The service ends when its standard input closes.

With two more arguments, ADDRESS and PORT, it is the update service itself as
a real machine reaches it: it listens there and speaks TLS at once, without a
tunnel (the tests run it so inside a private network namespace whose
/etc/hosts maps the service's host name to ADDRESS).
"""
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading


def main():
    docroot, cert, key, log_path = sys.argv[1:5]
    direct = len(sys.argv) == 7
    address, port = (sys.argv[5], int(sys.argv[6])) if direct else ("127.0.0.1", 0)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            raw = self.request
            if direct:
                self.request = context.wrap_socket(raw, server_side=True)
                self.connection = self.request
                return super().setup()
            head = b""
            while b"\r\n\r\n" not in head:
                piece = raw.recv(1)
                if not piece:
                    raise ConnectionError("tunnel closed")
                head += piece
                if len(head) > 8192:
                    raise ConnectionError("tunnel request too long")
            if not head.startswith(b"CONNECT "):
                raw.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                raise ConnectionError("not a tunnel")
            raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.request = context.wrap_socket(raw, server_side=True)
            self.connection = self.request
            super().setup()

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(self.path + "\n")
            local = os.path.normpath(os.path.join(docroot, self.path.split("?")[0].lstrip("/")))
            if not local.startswith(os.path.abspath(docroot) + os.sep):
                return self.reply(404, b"")
            if os.path.isfile(local + ".redirect"):
                with open(local + ".redirect") as target:
                    self.send_response(302)
                    self.send_header("Location", target.read().strip())
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                return None
            if not os.path.isfile(local):
                return self.reply(404, b"not found\n")
            with open(local, "rb") as body:
                return self.reply(200, body.read())

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
        daemon_threads = True
        allow_reuse_address = False

        def handle_error(self, request, client_address):
            pass

    server = Server((address, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
