"""The service as a process: it sends through a simulated modem, a 201 survives kill -9, SIGTERM stops it
cleanly, systemd hears READY, WATCHDOG and STOPPING, and settings it cannot use stop it before it starts."""

import os
import socket
import time

import pytest

from front_support import LOG_TIME, assert_one_sentence, command, environment, log_lines, start

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"


def wait_for_state(service, message_id, states, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        message = service.call("GET", "/v1/messages/" + message_id)[2]
        if message["state"] in states:
            return message
        time.sleep(0.1)
    raise AssertionError("message %s still %s after %d s:\n%s" % (message_id, message["state"], timeout, service.log()))


def test_a_message_goes_out_through_the_modem_and_cannot_be_cancelled_after(tmp_path, modem_sim):
    sim = modem_sim()
    pin = "739152"
    service = start(tmp_path, modems=[sim.port], env=environment(SMS_RELAY_SERVER_PIN=pin))
    try:
        status, _, message = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "disk full on db1"})
        assert status == 201
        [received] = sim.wait_for_messages(1, timeout=10)
        assert received["text"] == "disk full on db1"
        sent = wait_for_state(service, message["id"], ("sent", "delivered"))
        [part] = sent["parts"]
        assert part["state"] == "accepted" and part["reference"] is not None and part["accepted_at"]
        status, _, answer = service.call("DELETE", "/v1/messages/" + message["id"])
        assert status == 409
        assert_one_sentence(answer)
        modems = service.call("GET", "/v1/modems")[2]["modems"]
        assert [modem["port"] for modem in modems] == [sim.port]
        assert pin not in repr(modems)
    finally:
        assert service.stop() == 0
    assert pin not in service.log()


def test_an_answered_message_survives_kill_9(tmp_path):
    service = start(tmp_path)
    answers = [service.call("POST", "/v1/messages", {"to": NUMBER, "text": "n%d" % n})[2] for n in range(5)]
    service.kill()
    again = start(tmp_path)
    try:
        for message in answers:
            status, _, stored = again.call("GET", "/v1/messages/" + message["id"])
            assert status == 200 and stored["text"] == message["text"]
    finally:
        assert again.stop() == 0


def test_sigterm_stops_it_cleanly(tmp_path, modem_sim):
    sim = modem_sim()
    service = start(tmp_path, modems=[sim.port])
    service.call("POST", "/v1/messages", {"to": NUMBER, "text": "before the stop"})
    started = time.monotonic()
    assert service.stop(timeout=15) == 0
    assert time.monotonic() - started < 15
    assert all(LOG_TIME.match(line) for line in service.log().splitlines())
    lines = log_lines(service.log())
    assert any(line.startswith("info stopping signal=SIGTERM") for line in lines)
    assert lines[-1] == "info stopped"
    assert all(len(line.split(" ", 2)) >= 2 and line.split(" ")[0] in ("debug", "info", "warning", "error")
               for line in lines), lines


@pytest.fixture
def notify_socket(tmp_path):
    pytest.importorskip("systemd.daemon")
    path = str(tmp_path / "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(15)
    yield path, listener
    listener.close()


def test_systemd_hears_ready_watchdog_and_stopping(tmp_path, notify_socket):
    path, listener = notify_socket
    service = start(tmp_path, env=environment(NOTIFY_SOCKET=path, WATCHDOG_USEC="200000"))
    heard = []
    try:
        while not any("WATCHDOG=1" in said for said in heard):
            heard.append(listener.recv(4096).decode())
        assert "READY=1" in heard[0] and "STATUS=listening on " in heard[0]
    finally:
        assert service.stop() == 0
    heard_after = []
    listener.settimeout(0.5)
    try:
        while True:
            heard_after.append(listener.recv(4096).decode())
    except socket.timeout:
        pass
    assert "STOPPING=1" in heard_after


@pytest.mark.parametrize("arguments, config, secret, words", [
    (["--listen", "0.0.0.0:0"], None, None, "needs tokens"),
    (["--listen", "[::]:0"], None, None, "needs tokens"),
    ([], "colour = 'red'\n", None, "unknown key colour"),
    ([], "[retry]\nfirst = -1\n", None, "retry.first must be a number of seconds"),
    ([], "store_timeout = 0\n", None, "store_timeout must be a number of seconds"),
    ([], "listen = 'nowhere'\n", None, "is not HOST:PORT"),
    ([], "pin_file = 'pin'\n", "12ab5", "PIN from the PIN file"),
    ([], "tokens_file = 'tokens'\n", "admin sh0rt-s3cret", "16 to 512"),
    ([], "tokens_file = 'tokens'\n", "boss %s" % ("t" * 20), "unknown scope 'boss'"),
])
def test_settings_it_cannot_use_stop_it_in_one_line(tmp_path, arguments, config, secret, words):
    if secret is not None:
        (tmp_path / ("pin" if "pin" in config else "tokens")).write_text(secret + "\n")
        (tmp_path / ("pin" if "pin" in config else "tokens")).chmod(0o600)
    if config is not None:
        (tmp_path / "config.toml").write_text(config)
        arguments = arguments + ["--config", str(tmp_path / "config.toml")]
    result = command("serve", "--state-dir", str(tmp_path / "state"), "--modem", str(tmp_path / "absent"),
                     "--listen", "127.0.0.1:0",
                     *arguments, timeout=20)
    assert result.returncode == 2
    assert result.stderr.startswith("sms-relay-server serve: ") and result.stderr.count("\n") == 1, result.stderr
    assert words in result.stderr
    if secret is not None:
        assert secret.split()[-1] not in result.stderr
    assert not os.path.exists(tmp_path / "state")


def test_sigterm_lets_the_part_in_flight_finish(tmp_path, modem_sim):
    sim = modem_sim("slow-submit", delay=2.0)
    service = start(tmp_path, modems=[sim.port])
    _, _, message = service.call("POST", "/v1/messages", {"to": NUMBER, "text": "in flight"})
    sim.wait_for_bodies(1, timeout=10)  # the body is with the modem; its answer comes 2 s after it
    assert service.stop(timeout=15) == 0
    assert "worker-not-stopped" not in service.log()
    again = start(tmp_path, modems=[str(tmp_path / "absent-modem")])
    try:
        assert again.call("GET", "/v1/messages/" + message["id"])[2]["state"] in ("sent", "delivered")
    finally:
        assert again.stop() == 0
    assert len(sim.messages) == 1
