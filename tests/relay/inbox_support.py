"""A webhook for the relay to hand received messages to: a real HTTP server on loopback in the test's
process that records every POST (headers, body, when) and answers with the status the test sets."""

from __future__ import annotations

import hashlib
import hmac
import http.server
import json
import threading
import time

from relay_processes import wait_for


class Webhook:
    def __init__(self, status=200):
        self.status = status
        self.refuse_from = None  # a sender whose messages are answered 503 whatever the status
        self.posts = []  # (monotonic time, headers, body bytes, status answered)
        self._lock = threading.Lock()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keeps the connection, as a webhook in service would

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                if len(body) < length:
                    return  # the sender died in the middle of its body (a kill): no request, as for any server
                with hook._lock:
                    status = hook.status
                    if hook.refuse_from is not None and json.loads(body).get("from") == hook.refuse_from:
                        status = 503
                    hook.posts.append((time.monotonic(), dict(self.headers), body, status))
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/sms" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def accepted(self):
        """The bodies (as JSON) of the POSTs answered 2xx, in the order they came."""
        with self._lock:
            return [json.loads(body) for _, _, body, status in self.posts if 200 <= status < 300]

    def wait_accepted(self, count, timeout=10):
        return wait_for(lambda: len(self.accepted()) >= count and self.accepted(), timeout,
                        "%d messages accepted by the webhook" % count)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def signed(secret, body, header):
    """Whether ``header`` is the relay's signature of ``body`` with ``secret``."""
    expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, header or "")
