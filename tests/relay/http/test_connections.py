"""A flood of connections at the descriptor limit: silent and slow ones never starve a normal request, and
the log says so in a line a while, not a line per connection."""

import resource
import socket

import pytest

from front_support import log_lines, start

pytestmark = [pytest.mark.once, pytest.mark.slow]

LIMIT = 1024          # the service runs as under `ulimit -n 1024`
SILENT, SLOW = 1100, 20


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = SILENT + SLOW + 200
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip("this test opens %d connections; the hard descriptor limit is %d" % (wanted, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_normal_request_is_answered_while_1100_silent_and_slow_connections_are_open(tmp_path, many_descriptors):
    # No connection times out during the test: whatever serves the normal request, it is not a timeout.
    service = start(tmp_path, open_files=LIMIT, config="request_timeout = 60\n")
    host, port = service.url.rsplit("/", 1)[1].rsplit(":", 1)
    opened = []
    try:
        listening = next(line for line in log_lines(service.log()) if line.startswith("info listening"))
        assert " connections=704" in listening     # 1024 less what the database, modems, log and accepts need
        for _ in range(SILENT):
            opened.append(socket.create_connection((host, int(port))))
        slow = [socket.create_connection((host, int(port))) for _ in range(SLOW)]
        opened += slow
        for byte in b"POST /v1/":          # a byte now and then, never a whole request
            for connection in slow:
                connection.send(bytes([byte]))
        status, _, answer = service.call("POST", "/v1/messages", {"to": "+4915112345678", "text": "still served"})
        assert status == 201, answer     # within the call's own 10 s, so long before any timeout closed a thing
        assert service.call("GET", "/v1/messages")[0] == 200
        alive = sum(1 for connection in opened if _still_open(connection))
        assert 600 <= alive <= 704, alive    # the oldest gave way to the newest, up to the cap
    finally:
        for connection in opened:
            connection.close()
        assert service.stop() == 0
    lines = log_lines(service.log())
    assert len(lines) < 20, lines
    assert not any(" event-loop " in line for line in lines), lines    # accept() never ran out of descriptors
    assert any(line.startswith("warning connections-closed reason=connection-limit") for line in lines), lines


def _still_open(connection):
    connection.setblocking(False)
    try:
        return connection.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
