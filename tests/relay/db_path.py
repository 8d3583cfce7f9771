"""A host's own path to the database, as a TCP relay on 127.0.0.1 that the test can cut and heal: cut, it
passes no byte either way and keeps the connections open (as a network that drops packets: the host
waits for answers that do not come); healed, what was held goes on. Only that host is cut off; the
others reach the server directly."""

from __future__ import annotations

import socket
import threading

from relay_processes import free_port


class DatabasePath:
    def __init__(self, host, port):
        self.target = (host, port)
        self.port = free_port()
        self._open = threading.Event()
        self._open.set()
        self._closing = False
        self._listener = socket.create_server(("127.0.0.1", self.port))
        self._sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, url):
        """``url`` (postgresql://user@host:port/db) led through this path."""
        rest = url.split("@", 1)[1]
        return url.replace(rest.split("/", 1)[0], "127.0.0.1:%d" % self.port, 1)

    def cut(self):
        self._open.clear()

    def heal(self):
        self._open.set()

    def close(self):
        self._closing = True
        self._open.set()
        for sock in [self._listener] + self._sockets:
            try:
                sock.close()
            except OSError:
                pass

    def _accept(self):
        while not self._closing:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            if self._closing:
                client.close()
                server.close()
                return
            self._sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                self._open.wait()  # cut: held here, the bytes neither delivered nor lost
                if self._closing:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
