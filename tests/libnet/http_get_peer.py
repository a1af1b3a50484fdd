#!/usr/bin/python3
"""HTTP peer of the GET client's tests: one answer per path, on loopback.

Prints its port on the first line of standard output, then serves until
killed. Answers that the standard handler cannot give (another status-line
version, a bad length, an early close) are written as raw bytes.
"""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def body(self, data, length=None):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        path = self.path
        if path == "/ok":
            self.body(b"hello")
        elif path == "/empty":
            self.body(b"")
        elif path.startswith("/bytes/"):
            n = int(path[7:])
            self.body(bytes((i * 7 + 3) & 0xFF for i in range(n)))
        elif path == "/host":
            self.body(self.headers.get("Host", "").encode())
        elif path == "/request":
            self.body(self.requestline.encode())
        elif path == "/http10":
            self.raw(b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        elif path == "/escape":
            self.raw(b"HTTP/1.1 200 \x1b[2JOK\r\nContent-Length: 5\r\n\r\nhello")
        elif path == "/missing":
            self.send_error(404)
        elif path == "/lower":
            self.raw(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello")
        elif path == "/nolength":
            self.raw(b"HTTP/1.1 200 OK\r\n\r\nhello")
        elif path == "/short":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc")
        elif path == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\nhello\r\n0\r\n\r\n")
        elif path == "/overflow":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nhello")
        elif path == "/negative":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello")
        elif path == "/twolengths":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello")
        else:
            self.send_error(400)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
