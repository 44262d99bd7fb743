'''The update feed's built-in https address, reached without the network: a test certificate
authority and a certificate for the feed's host name (openssl), an HTTPS server on loopback that
serves a folder with it, and an HTTP CONNECT proxy on loopback that tunnels the host's port 443
to that server and refuses every other tunnel.

    tls = Authority(folder, 'updates.ampora.example')     # tls.ca: the authority's certificate
    server = HttpsFolderServer(site, tls)
    proxy = TunnellingProxy({'updates.ampora.example:443': server.address})
    # a client with https_proxy=proxy.url and SSL_CERT_FILE=tls.ca reaches https://updates.ampora.example/

Authority(folder, host, *more_hosts) signs one certificate for every host named; the server answers
every POST with 200 and keeps its path and body in posts.
'''
import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess
import threading


class Authority:
    '''A certificate authority made for one test, and a certificate it signed for host (and
    more_hosts).'''

    def __init__(self, folder, host, *more_hosts):
        folder = str(folder)
        os.makedirs(folder, exist_ok=True)
        self.ca = os.path.join(folder, 'ca.pem')
        self.certificate = os.path.join(folder, 'host.pem')
        self.key = os.path.join(folder, 'host.key')
        ca_key = os.path.join(folder, 'ca.key')
        request = os.path.join(folder, 'host.csr')
        extensions = os.path.join(folder, 'host.ext')
        with open(extensions, 'w') as f:
            names = ','.join(f'DNS:{name}' for name in (host, *more_hosts))
            f.write(f'subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
        for command in (
                ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', ca_key,
                 '-out', self.ca, '-days', '2', '-subj', '/CN=Ampora test authority'],
                ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', self.key,
                 '-out', request, '-subj', f'/CN={host}'],
                ['x509', '-req', '-in', request, '-CA', self.ca, '-CAkey', ca_key, '-CAcreateserial',
                 '-out', self.certificate, '-days', '2', '-extfile', extensions]):
            result = subprocess.run(['openssl', *command], capture_output=True, text=True, timeout=30)
            assert result.returncode == 0, result.stderr


class HttpsFolderServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    '''Serves the files of folder over HTTPS on loopback with the authority's host certificate;
    requests holds each request line, posts each POST's (path, body).'''
    daemon_threads = True

    def __init__(self, folder, authority):
        self.requests, self.posts = [], []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(handler, *args, **kwargs):
                super().__init__(*args, directory=str(folder), **kwargs)

            def log_request(handler, code='-', size='-'):
                server.requests.append(handler.requestline)

            def do_POST(handler):
                body = handler.rfile.read(int(handler.headers.get('Content-Length', '0')))
                server.posts.append((handler.path, body))
                handler.send_response(200)
                handler.send_header('Content-Length', '0')
                handler.end_headers()

        super().__init__(('127.0.0.1', 0), Handler)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(authority.certificate, authority.key)
        self.socket = context.wrap_socket(self.socket, server_side=True)
        self.address = self.server_address
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class TunnellingProxy(socketserver.ThreadingTCPServer):
    '''A loopback HTTP proxy that opens a CONNECT tunnel only to the places routes names
    ({"host:port": (address, port)}), there to the address given, and refuses every other
    request; requests holds each request line.'''
    daemon_threads = True

    def __init__(self, routes):
        self.requests = []

        class Handler(socketserver.StreamRequestHandler):
            def handle(handler):
                line = handler.rfile.readline().decode(errors='replace').strip()
                self.requests.append(line)
                while handler.rfile.readline().strip():
                    pass
                method, _, rest = line.partition(' ')
                target = routes.get(rest.partition(' ')[0]) if method == 'CONNECT' else None
                if target is None:
                    handler.wfile.write(b'HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
                    return
                with socket.create_connection(target, timeout=10) as upstream:
                    handler.wfile.write(b'HTTP/1.1 200 Connection established\r\n\r\n')
                    handler.wfile.flush()
                    _relay(handler.connection, upstream)

        super().__init__(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d' % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def _relay(one, other):
    '''Copies bytes both ways until either side closes.'''
    sockets = [one, other]
    while True:
        ready, _, _ = select.select(sockets, [], [], 30)
        if not ready:
            return
        for source in ready:
            data = source.recv(1 << 16)
            if not data:
                return
            (other if source is one else one).sendall(data)
