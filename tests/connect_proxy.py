"""A small HTTP proxy on 127.0.0.1 for the tests, as a school's or a company's is: CONNECT
tunnels for https, and plain requests in absolute form (GET http://host:port/path) for http,
with an optional user name and password (Basic), refused with 407 without them.

    with ConnectProxy(credentials=("user", "pass")) as proxy:
        env["https_proxy"] = proxy.url_with_credentials
        ...
        proxy.tunnels   # ["127.0.0.1:PORT", ...], one per CONNECT it opened
"""

import base64
import select
import socket
import threading

# Proxies answer with more headers than this; the blank line is what matters.
_ESTABLISHED = (b"HTTP/1.1 200 Connection established\r\n"
                b"Proxy-Agent: klevarin-test-proxy/1.0\r\n"
                b"Via: 1.1 klevarin-test-proxy\r\n\r\n")
_AUTH_REQUIRED = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                  b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                  b"Content-Length: 0\r\n\r\n")
_MAX_HEAD = 64 * 1024


class ConnectProxy:
    def __init__(self, credentials=None):
        self.credentials = credentials
        self.tunnels = []          # CONNECT targets it opened, in order
        self.plain_requests = []   # request lines of plain-http requests it passed on
        self.refused = 0           # requests refused with 407
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def url_with_credentials(self):
        user, password = self.credentials
        return "http://%s:%s@127.0.0.1:%d" % (user, password, self.port)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._thread.join(timeout=10)
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _is_allowed(self, head):
        if self.credentials is None:
            return True
        token = base64.b64encode(("%s:%s" % self.credentials).encode()).decode()
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"proxy-authorization":
                return value.strip().decode("latin-1") == "Basic " + token
        return False

    def _handle(self, client):
        client.settimeout(15)
        upstream = None
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < _MAX_HEAD:
                more = client.recv(4096)
                if not more:
                    return
                head += more
            head, _, rest = head.partition(b"\r\n\r\n")
            method, target, _ = head.split(b"\r\n")[0].decode("latin-1").split(" ", 2)
            if not self._is_allowed(head):
                with self._lock:
                    self.refused += 1
                client.sendall(_AUTH_REQUIRED)
                return
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                upstream = socket.create_connection((host, int(port)), timeout=15)
                with self._lock:
                    self.tunnels.append(target)
                client.sendall(_ESTABLISHED)
                if rest:
                    upstream.sendall(rest)
            else:
                # http://host:port/path: passed on in origin form, the proxy's own header left out.
                address, _, path = target.partition("//")[2].partition("/")
                host, _, port = address.rpartition(":")
                upstream = socket.create_connection((host, int(port or 80)), timeout=15)
                with self._lock:
                    self.plain_requests.append("%s %s" % (method, target))
                lines = head.split(b"\r\n")
                first = ("%s /%s HTTP/1.1" % (method, path)).encode("latin-1")
                kept = [l for l in lines[1:] if not l.lower().startswith(b"proxy-")]
                upstream.sendall(b"\r\n".join([first] + kept) + b"\r\n\r\n" + rest)
            self._relay(client, upstream)
        except (OSError, ValueError):
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    s.close()

    def _relay(self, a, b):
        """Bytes both ways until either side closes."""
        peers = {a: b, b: a}
        while not self._stopping.is_set():
            ready, _, _ = select.select([a, b], [], [], 0.2)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)
