"""Silences made in a real Alertmanager (Debian's prometheus-alertmanager, cluster listener off): the
silence an ACK makes is stored as sent and mutes the acknowledged group's alerts only; a body
Alertmanager refuses is not tried again; an Alertmanager away is. Behind a path prefix, with Basic
auth from the URL's credentials (never written into an error), over HTTPS with the caller's trust.

What Alertmanager itself never answers (a 503 or 429 from a proxy in front of it, a redirect, a
server that stops answering) comes from a small HTTP server of the test's own on a real socket.
"""

import base64
import datetime
import http.server
import json
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import warnings

import pytest

from alertmanager_support import Alertmanager
from front_support import RELAY
from relay_processes import free_port, wait_for

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from sms_relay_server.alerting.acks import silence_body, silence_matchers  # noqa: E402
from sms_relay_server.alerting.silences import SilenceError, post_silence  # noqa: E402

pytestmark = [pytest.mark.once, pytest.mark.slow,
              pytest.mark.skipif(not shutil.which("prometheus-alertmanager"), reason="needs prometheus-alertmanager")]

SENDER = "+4915112345678"
USER = "relay"
PASSWORD = "p@ss:w/rd%"                 # every character a URL has to escape in its userinfo
PASSWORD_IN_URL = "p%40ss%3Aw%2Frd%25"
GROUP = {"alertname": "DiskFull", "instance": "db1"}


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def bcrypt_hash(password):
    """Alertmanager's web config wants bcrypt; the C library's crypt() makes it without a package."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import crypt
        except ImportError:
            pytest.skip("needs the crypt module for a bcrypt hash")
    hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    if not hashed or not hashed.startswith("$2"):
        pytest.skip("the C library's crypt() makes no bcrypt hashes")
    return hashed


@pytest.fixture
def alertmanager(tmp_path):
    """Starts an Alertmanager: ``alertmanager(prefix="/am", web=..., context=..., authorization=...)``."""
    started = []

    def start(**options):
        started.append(Alertmanager(str(tmp_path / ("am%d" % len(started))), **options).start())
        return started[-1]

    yield start
    for one in started:
        one.stop()


def ack_body(labels=GROUP, minutes=30, alert="DiskFull #12"):
    return silence_body(silence_matchers(labels), now(), minutes, SENDER, alert)


def test_the_silence_is_stored_as_sent_and_mutes_that_group_only(alertmanager):
    am = alertmanager()
    began = (now() - datetime.timedelta(minutes=1)).isoformat()
    alerts = [{"labels": {"alertname": "DiskFull", "instance": instance, "severity": "page"}, "startsAt": began}
              for instance in ("db1", "db2")]
    am.post_alerts(alerts)
    body = ack_body()

    silence_id = post_silence(am.url, body)

    stored = am.silence(silence_id)
    assert stored["status"]["state"] == "active"
    assert sorted(stored["matchers"], key=lambda m: m["name"]) == body["matchers"]
    assert stored["createdBy"] == "sms-relay-server"
    assert stored["comment"] == "Acknowledged by SMS from +4915112345678 (DiskFull #12)"
    assert stored["endsAt"] == body["endsAt"]

    def silenced_by():
        return {a["labels"]["instance"]: a["status"]["silencedBy"] for a in am.get("/api/v2/alerts")}
    wait_for(lambda: silenced_by() == {"db1": [silence_id], "db2": []}, 10, "db1's alert muted, db2's not")


def test_each_ack_is_a_silence_of_its_own(alertmanager):
    am = alertmanager()
    first = post_silence(am.url, ack_body())
    second = post_silence(am.url, ack_body(minutes=60))
    assert first != second
    assert am.silence(second)["endsAt"] > am.silence(first)["endsAt"]


def matcher(name, value):
    return {"name": name, "value": value, "isRegex": False, "isEqual": True}


def later(minutes):
    return (now() + datetime.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%S.000Z")


REFUSED_BODIES = [
    # body, status, what Alertmanager's reason says
    (dict(ack_body(), matchers=[]), 422, "matchers"),
    (dict(ack_body(), matchers=[matcher("alertname", "")]), 400, "empty string"),
    (dict(ack_body(), matchers=[matcher("alert name", "x")]), 400, "invalid label name"),
    (dict(ack_body(), startsAt=later(30), endsAt=later(10)), 400, "start time must be before end time"),
    (dict(ack_body(), startsAt=later(-30), endsAt=later(-10)), 400, "in the past"),
    ({k: v for k, v in ack_body().items() if k != "comment"}, 422, "comment"),
    ({"matchers": "alertname=DiskFull"}, 400, "matchers"),
]


@pytest.mark.parametrize("body, status, says", REFUSED_BODIES)
def test_a_body_alertmanager_refuses_is_not_tried_again(alertmanager, body, status, says):
    am = alertmanager()
    with pytest.raises(SilenceError) as refusal:
        post_silence(am.url, body)
    assert refusal.value.retry is False
    sentence = str(refusal.value)
    assert "(%d)" % status in sentence and says in sentence and am.url in sentence
    assert sentence.endswith(".") and "\n" not in sentence
    assert am.get("/api/v2/silences") == []


@pytest.mark.parametrize("base", ["{url}/am", "{url}/am/", "{url}/am//"])
def test_a_path_prefix_with_or_without_a_trailing_slash(alertmanager, base):
    am = alertmanager(prefix="/am")
    silence_id = post_silence(base.format(url=am.url[:-len("/am")]), ack_body())
    assert am.silence(silence_id)["createdBy"] == "sms-relay-server"


def test_a_missing_path_prefix_is_not_tried_again(alertmanager):
    am = alertmanager(prefix="/am")
    with pytest.raises(SilenceError) as refusal:
        post_silence(am.url[:-len("/am")], ack_body())
    assert refusal.value.retry is False and "(404)" in str(refusal.value)


@pytest.fixture
def guarded(alertmanager):
    """An Alertmanager behind Basic auth at /am, and its base URL with the credentials in it."""
    am = alertmanager(prefix="/am", web="basic_auth_users:\n  %s: %s\n" % (USER, bcrypt_hash(PASSWORD)),
                      authorization=basic(USER, PASSWORD))
    return am, am.url.replace("://", "://%s:%s@" % (USER, PASSWORD_IN_URL))


def test_the_urls_credentials_are_sent_as_basic_auth(guarded):
    am, url = guarded
    silence_id = post_silence(url, ack_body())
    assert am.silence(silence_id)["comment"].startswith("Acknowledged by SMS")


def test_wrong_credentials_are_not_tried_again_and_never_written(guarded):
    am, url = guarded
    for base in (am.url, url.replace(PASSWORD_IN_URL, "wrong-" + PASSWORD_IN_URL)):
        with pytest.raises(SilenceError) as refusal:
            post_silence(base, ack_body())
        sentence = str(refusal.value)
        assert refusal.value.retry is False and "(401)" in sentence and am.url in sentence
        assert "wrong" not in sentence and "p@ss" not in sentence and PASSWORD_IN_URL not in sentence


def test_an_authorization_header_of_the_callers_takes_the_urls_place(guarded):
    am, url = guarded
    wrong = url.replace(PASSWORD_IN_URL, "wrong")
    silence_id = post_silence(wrong, ack_body(), headers={"authorization": basic(USER, PASSWORD)})
    assert am.silence(silence_id)["createdBy"] == "sms-relay-server"


@pytest.fixture
def certificate(tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("needs openssl")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "am.key", "-out", "am.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   cwd=str(tmp_path), check=True, capture_output=True, timeout=30)
    return str(tmp_path / "am.pem"), str(tmp_path / "am.key")


def test_https_with_the_callers_trust_and_without_it(alertmanager, certificate):
    cert, key = certificate
    trusted = ssl.create_default_context(cafile=cert)
    am = alertmanager(web="tls_server_config:\n  cert_file: %s\n  key_file: %s\n" % (cert, key), context=trusted)
    silence_id = post_silence(am.url, ack_body(), ssl_context=trusted)
    assert am.silence(silence_id)["createdBy"] == "sms-relay-server"
    with pytest.raises(SilenceError) as refusal:
        post_silence(am.url, ack_body())              # the system's trust does not know this certificate
    assert refusal.value.retry is False and "certificate" in str(refusal.value)


def test_an_alertmanager_away_is_tried_again_and_the_password_is_never_written():
    port = free_port()                                # nobody listens there
    with pytest.raises(SilenceError) as refusal:
        post_silence("http://%s:%s@127.0.0.1:%d/am" % (USER, PASSWORD_IN_URL, port), ack_body())
    sentence = str(refusal.value)
    assert refusal.value.retry is True and "refused" in sentence
    assert "http://127.0.0.1:%d/am/api/v2/silences" % port in sentence
    assert USER + ":" not in sentence and "p@ss" not in sentence and PASSWORD_IN_URL not in sentence


@pytest.mark.parametrize("base", ["ftp://127.0.0.1/", "127.0.0.1:9093", "http://", "http://127.0.0.1:port/"])
def test_a_url_that_cannot_be_alertmanagers_is_not_tried_again(base):
    with pytest.raises(SilenceError) as refusal:
        post_silence(base, ack_body())
    assert refusal.value.retry is False and "URL" in str(refusal.value)


class Answering(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the server's ``status``, ``headers`` and ``body``; counts the requests."""

    def do_POST(self):
        server = self.server
        server.requests.append((self.path, self.headers, self.rfile.read(int(self.headers["Content-Length"]))))
        self.send_response(server.status)
        for name, value in server.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(server.body)))
        self.end_headers()
        self.wfile.write(server.body)

    def log_message(self, *arguments):
        pass


@pytest.fixture
def answering():
    """``answering(status, body=b"", headers={})``: a server on 127.0.0.1 that answers so; its base URL."""
    servers = []

    def start(status, body=b"", headers=None):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answering)
        server.status, server.body, server.headers, server.requests = status, body, headers or {}, []
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        server.url = "http://127.0.0.1:%d" % server.server_address[1]
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("status, body, retry", [
    (503, b"Service Unavailable", True),                  # a proxy in front of an Alertmanager restarting
    (502, b"", True),
    (500, b'"internal error"', True),
    (429, b"slow down", True),
    (408, b"", True),
    (400, b'"bad matchers"', False),
    (403, b"forbidden", False),
    (200, b"<html>log in</html>", False),                # a login page, not Alertmanager
    (200, b'{"silenceID": ""}', False),
    (200, b"[]", False),
])
def test_what_each_answer_means(answering, status, body, retry):
    server = answering(status, body)
    with pytest.raises(SilenceError) as refusal:
        post_silence(server.url + "/", ack_body())
    assert refusal.value.retry is retry
    sentence = str(refusal.value)
    assert sentence.endswith((".", "?")) and "\n" not in sentence and server.url in sentence
    assert [path for path, _, _ in server.requests] == ["/api/v2/silences"]


def test_what_is_sent(answering):
    server = answering(200, b'{"silenceID": "abc"}')
    body = ack_body()
    assert post_silence(server.url + "/prefix", body, headers={"X-Scope-OrgID": "ops"}) == "abc"
    [(path, headers, sent)] = server.requests
    assert path == "/prefix/api/v2/silences" and json.loads(sent) == body
    assert headers["Content-Type"] == "application/json" and headers["X-Scope-OrgID"] == "ops"
    assert headers["Accept"] == "application/json" and "Authorization" not in headers


def test_a_long_error_text_is_shortened(answering):
    server = answering(400, json.dumps({"code": 601, "message": "x" * 5000}).encode())
    with pytest.raises(SilenceError) as refusal:
        post_silence(server.url, ack_body())
    assert len(str(refusal.value)) < 400 and str(refusal.value).endswith("xxx (cut).")


def test_a_redirect_is_not_followed_and_takes_no_credentials_elsewhere(answering):
    elsewhere = answering(200, b'{"silenceID": "abc"}')
    redirecting = answering(307, headers={"Location": elsewhere.url + "/api/v2/silences"})
    with pytest.raises(SilenceError) as refusal:
        post_silence(redirecting.url.replace("://", "://relay:pw@"), ack_body())
    assert refusal.value.retry is False and "redirect" in str(refusal.value)
    assert elsewhere.requests == [] and len(redirecting.requests) == 1


def test_a_server_that_takes_the_request_and_never_answers_is_tried_again():
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(1)               # the kernel takes the connection; nobody reads it
        with pytest.raises(SilenceError) as refusal:
            post_silence("http://127.0.0.1:%d" % listening.getsockname()[1], ack_body(), timeout=0.5)
    assert refusal.value.retry is True and "timeout" in str(refusal.value)


def test_a_server_that_hangs_up_is_tried_again():
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(1)

        def hang_up():
            connection, _ = listening.accept()
            connection.recv(65536)
            connection.close()
        thread = threading.Thread(target=hang_up, daemon=True)
        thread.start()
        with pytest.raises(SilenceError) as refusal:
            post_silence("http://127.0.0.1:%d" % listening.getsockname()[1], ack_body())
        thread.join(10)
    assert refusal.value.retry is True
