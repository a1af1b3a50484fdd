#!/usr/bin/python3
"""Loopback servers for the URL image tests and benchmark.

  url_peer.py http ROOT [--tls CERT KEY] [--no-range] [--log FILE]
  url_peer.py ftp ROOT USER PASSWORD [--tls CERTKEY]

Each binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until
killed. The http server speaks HTTP/1.1 with keep-alive and byte ranges
(unless --no-range), and has these paths beside the files of ROOT:
  /redirect/<scheme>/<port>/<path>  301 to <scheme>://<host>:<port>/<path>
  /nolength/<path>                  HEAD without a Content-Length
  /wrongrange/<path>                206 for another range than asked
  /auth/<path>                      Basic auth "user:secret" required
Request lines (with their query) go to --log, one per line.
"""
import base64
import http.server
import os
import re
import socketserver
import ssl
import sys


def http_main(args):
    root = args[0]
    tls = None
    ranges = True
    log = None
    i = 1
    while i < len(args):
        if args[i] == '--tls':
            tls = (args[i + 1], args[i + 2])
            i += 3
        elif args[i] == '--no-range':
            ranges = False
            i += 1
        elif args[i] == '--log':
            log = args[i + 1]
            i += 2
        else:
            raise SystemExit('bad argument ' + args[i])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, fmt, *a):
            pass

        def note(self):
            if log:
                with open(log, 'a') as f:
                    f.write(self.command + ' ' + self.path + '\n')

        def do_HEAD(self):
            self.serve(False)

        def do_GET(self):
            self.serve(True)

        def send_plain(self, code, headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header('Content-Length', '0')
            self.end_headers()

        def serve(self, body):
            self.note()
            path = self.path.split('?', 1)[0]
            m = re.match(r'^/redirect/([a-z]+)/(\d+)(/.*)$', path)
            if m:
                host = self.headers.get('Host', '127.0.0.1').rsplit(':', 1)[0]
                self.send_plain(301, [('Location', '%s://%s:%s%s' % (m.group(1), host,
                                                                    m.group(2), m.group(3)))])
                return
            mode = ''
            for prefix in ('/nolength', '/wrongrange', '/auth'):
                if path.startswith(prefix + '/'):
                    mode = prefix
                    path = path[len(prefix):]
            if mode == '/auth':
                want = 'Basic ' + base64.b64encode(b'user:secret').decode()
                if self.headers.get('Authorization') != want:
                    self.send_plain(401, [('WWW-Authenticate', 'Basic realm="t"')])
                    return
            file = os.path.join(root, path.lstrip('/'))
            if not os.path.isfile(file):
                self.send_plain(404)
                return
            size = os.path.getsize(file)
            start, end, code = 0, size - 1, 200
            rng = self.headers.get('Range')
            if ranges and rng:
                m = re.match(r'bytes=(\d+)-(\d*)$', rng)
                if m:
                    start = int(m.group(1))
                    end = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
                    code = 206
                    if start >= size:
                        self.send_plain(416)
                        return
            if mode == '/wrongrange' and code == 206:
                start, end = 0, min(end - start, size - 1)
            self.send_response(code)
            if mode == '/nolength' and not body:
                self.send_header('Connection', 'close')
                self.end_headers()
                self.close_connection = True
                return
            self.send_header('Content-Length', str(end - start + 1))
            if code == 206:
                self.send_header('Content-Range', 'bytes %d-%d/%d' % (start, end, size))
            if ranges:
                self.send_header('Accept-Ranges', 'bytes')
            self.end_headers()
            if not body:
                return
            with open(file, 'rb') as f:
                left = end - start + 1
                if tls is None:
                    self.wfile.flush()
                    off = start
                    while left > 0:
                        n = os.sendfile(self.connection.fileno(), f.fileno(), off,
                                        min(left, 1 << 24))
                        if n <= 0:
                            break
                        off += n
                        left -= n
                else:
                    f.seek(start)
                    while left > 0:
                        chunk = f.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        left -= len(chunk)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = Server(('127.0.0.1', 0), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print('PORT %d' % srv.server_address[1], flush=True)
    srv.serve_forever()


def ftp_main(args):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging
    logging.disable(logging.CRITICAL)
    root, user, pwd = args[0], args[1], args[2]
    auth = DummyAuthorizer()
    auth.add_user(user, pwd, root, perm='elr')
    if len(args) > 4 and args[3] == '--tls':
        handler = TLS_FTPHandler
        handler.certfile = args[4]
        handler.tls_control_required = True
        handler.tls_data_required = True
    else:
        handler = FTPHandler
    handler.authorizer = auth
    handler.passive_ports = None
    handler.auth_failed_timeout = 0  # the refused login answers at once
    srv = FTPServer(('127.0.0.1', 0), handler)
    print('PORT %d' % srv.address[1], flush=True)
    srv.serve_forever()


if __name__ == '__main__':
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    {'http': http_main, 'ftp': ftp_main}[sys.argv[1]](sys.argv[2:])
