"""The edges of HTTP as the running service meets them: compressed bodies within the limit of their inflated
size, a key given twice, an empty text, oversized headers and bytes that are not HTTP (each the one-sentence
JSON error), connections that never finish a request or idle too long, and SIGHUP reading the tokens again."""

import gzip
import json
import signal
import socket
import zlib

import pytest

from front_support import assert_one_sentence, log_lines, start
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
CONFIG = "request_timeout = 1\nidle_timeout = 1\n"


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    running = start(tmp_path_factory.mktemp("edges"), config=CONFIG)
    yield running
    assert running.stop() == 0


def address(service):
    host, port = service.url.rsplit("/", 1)[1].rsplit(":", 1)
    return host, int(port)


def exchange(service, data, wait=5.0):
    """Sends raw bytes; (status, JSON body) of the answer, or (None, None) when the connection closed without one."""
    with socket.create_connection(address(service), timeout=wait) as connection:
        connection.sendall(data)
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
    if not answer:
        return None, None
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def post(service, body, **headers):
    text = json.dumps(body).encode() if not isinstance(body, bytes) else body
    return service.call("POST", "/v1/messages", raw=text, headers=headers)


def peak_memory_kb(service):
    with open("/proc/%d/status" % service.process.pid) as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1])


MESSAGE = json.dumps({"to": NUMBER, "text": "compressed"}).encode()


@pytest.mark.parametrize("encoding, data, status", [
    ("gzip", gzip.compress(MESSAGE), 201),
    ("deflate", zlib.compress(MESSAGE), 201),
    ("gzip", gzip.compress(MESSAGE)[:-8], 400),     # cut short
    ("br", MESSAGE, 415),
], ids=["gzip", "deflate", "gzip cut short", "br"])
def test_compressed_bodies(service, encoding, data, status):
    code, _, answer = post(service, data, **{"Content-Encoding": encoding})
    assert code == status, answer
    if status == 201:
        assert answer["text"] == "compressed"
    else:
        assert_one_sentence(answer)


def test_a_gzip_bomb_is_413_without_being_inflated_in_memory(service):
    bomb = gzip.compress(b'{"to": "%s", "text": "' % NUMBER.encode() + b" " * (32 << 20), 9)
    assert len(bomb) < 64 * 1024
    before = peak_memory_kb(service)
    code, _, answer = post(service, bomb, **{"Content-Encoding": "gzip"})
    assert code == 413 and "65536 bytes" in answer["error"], answer
    assert peak_memory_kb(service) - before < 8 * 1024    # the 32 MB it inflates to were never all there


@pytest.mark.parametrize("raw, words", [
    (b'{"to": "%s", "text": "one", "text": "two"}' % NUMBER.encode(), "'text' is given twice"),
    (b'{"to": "%s", "to": "%s", "text": "x"}' % (NUMBER.encode(), NUMBER.encode()), "'to' is given twice"),
    (json.dumps({"to": NUMBER, "text": ""}).encode(), "empty or only white space"),
    (json.dumps({"to": NUMBER, "text": " \n\t\u3000"}).encode(), "empty or only white space"),
])
def test_bodies_refused_with_422(service, raw, words):
    code, _, answer = post(service, raw)
    assert code == 422 and words in answer["error"], answer
    assert_one_sentence(answer)


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /healthz HTTP/1.1\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n", 431),
    (b"GET /" + b"a" * 20_000 + b" HTTP/1.1\r\n\r\n", 431),
    (b"GET /healthz HTTP/1.1\r\n" + b"".join(b"X-%d: a\r\n" % n for n in range(500)) + b"\r\n", 431),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64 + b"\r\n\r\n", 400),   # TLS to plain HTTP
    (b"POST /v1/messages HTTP/1.1\r\nContent-Length: twelve\r\n\r\n", 400),
], ids=["100 kB header", "20 kB URL", "500 headers", "TLS hello", "bad Content-Length"])
def test_protocol_errors_are_one_json_sentence(service, request_bytes, status):
    code, answer = exchange(service, request_bytes)
    assert code == status, answer
    assert_one_sentence(answer)


def test_connections_that_do_not_send_a_whole_request_in_time_are_closed(service):
    silent = socket.create_connection(address(service))
    slow = socket.create_connection(address(service))
    slow.sendall(b"POST /v1/messages HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")   # the rest never comes
    idle = socket.create_connection(address(service))
    idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n")
    answer = b""
    while not answer.endswith(b"}"):    # the whole answer (its verdict does not matter: no modem here)
        chunk = idle.recv(65536)
        assert chunk, answer
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 ")     # then it stays idle
    for connection in (silent, slow, idle):
        connection.settimeout(10)    # far beyond the bounds of 1 s: a timeout here is the service keeping it open
        assert connection.recv(65536) == b""   # closed by the service (request_timeout, idle_timeout)
        connection.close()


def test_sighup_reads_the_tokens_again_and_a_bad_file_keeps_them(tmp_path):
    tokens = tmp_path / "tokens"
    old, new = "o" * 24, "n" * 24
    tokens.write_text("admin %s\n" % old)
    tokens.chmod(0o600)
    running = start(tmp_path, config='tokens_file = "tokens"\n')
    try:
        def status_with(token):
            return running.call("GET", "/v1/messages", headers={"Authorization": "Bearer " + token})[0]

        def reloaded(event, count):
            running.process.send_signal(signal.SIGHUP)
            wait_for(lambda: sum(line.startswith(event) for line in log_lines(running.log())) == count, 10, event)

        assert (status_with(old), status_with(new)) == (200, 401)
        tokens.write_text("admin %s\n" % new)
        reloaded("info tokens-reloaded", 1)
        assert (status_with(old), status_with(new)) == (401, 200)
        tokens.write_text("admin short\n")
        reloaded("error tokens-not-reloaded", 1)
        tokens.write_text("admin %s\n" % old)
        tokens.chmod(0o644)
        reloaded("error tokens-not-reloaded", 2)
        assert (status_with(old), status_with(new)) == (401, 200)
        assert old not in running.log() and new not in running.log()
    finally:
        assert running.stop() == 0
