"""What the service refuses at start, each in one line and exit 2, before it touches the state directory's
messages: a state directory another service holds, secrets others may read, settings that contradict each
other, a configuration that is not UTF-8, an empty database file, tokens in clear beyond this machine."""

import os

import pytest

from front_support import command, start
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

NUMBER = "+4915112345678"
TOKENS = "admin %s\n" % ("a" * 24)


def test_a_second_service_on_the_same_state_exits_2_and_leaves_the_first_ones_part_alone(tmp_path, modem_sim):
    sim = modem_sim("slow-submit", delay=1.5)
    first = start(tmp_path, modems=[sim.port])
    try:
        _, _, message = first.call("POST", "/v1/messages", {"to": NUMBER, "text": "in flight"})
        sim.wait_for_bodies(1, timeout=10)   # its part is with the modem, the answer not yet back
        second = command("serve", "--state-dir", first.state_dir, "--modem", str(tmp_path / "absent"),
                         "--listen", "127.0.0.1:0", timeout=20)
        assert second.returncode == 2, second.stderr
        assert second.stderr.count("\n") == 1 and "pid %d" % first.process.pid in second.stderr, second.stderr
        settled = wait_for(lambda: (lambda m: m["state"] != "sending" and m)(
            first.call("GET", "/v1/messages/" + message["id"])[2]), 10, "the part in flight settling")
        assert settled["state"] in ("sent", "delivered"), settled   # never marked unknown by the second's recovery
    finally:
        assert first.stop() == 0
    again = start(tmp_path)   # the lock went with the first process
    assert again.stop() == 0


def _write(path, content, mode=0o600):
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    path.chmod(mode)


@pytest.mark.parametrize("files, arguments, words", [
    ({"tokens": (TOKENS, 0o644), "config.toml": "tokens_file = 'tokens'\n"}, [], "open to others (mode 0644): chmod 600"),
    ({"tokens": (TOKENS, 0o620), "config.toml": "tokens_file = 'tokens'\n"}, [], "(mode 0620): chmod 600"),
    ({"pin": ("1234\n", 0o640), "config.toml": "pin_file = 'pin'\n"}, [], "the PIN file"),
    ({"config.toml": "[expiry]\ndefault = 90000\nmax = 3600\n"}, [], "expiry.default (90000 s) is above expiry.max (3600 s)"),
    ({"config.toml": "[expiry]\ndefault = 700000\n"}, [], "is above expiry.max (604800 s, the default)"),
    ({"config.toml": "[retry]\nfirst = 60\nmax = 30\n"}, [], "retry.first (60 s) is above retry.max (30 s)"),
    ({"config.toml": "[modem_rest]\nfirst = 400\n"}, [], "modem_rest.first (400 s) is above modem_rest.max"),
    ({"config.toml": b"# caf\xe9 = 'latin-1'\nlog_level = 'info'\n"}, [], "is not UTF-8 text (byte 5 is 0xe9)"),
    ({"config.toml": "tls_cert_file = 'cert.pem'\n"}, [], "tls_cert_file and tls_key_file go together"),
    ({"config.toml": "max_connections = 100000000\n"}, [], "file descriptor limit"),
    ({"state/relay.sqlite3": ""}, [], "is an empty file (0 bytes)"),
    ({"tokens": TOKENS, "config.toml": "tokens_file = 'tokens'\n"}, ["--listen", "0.0.0.0:0"], "needs TLS"),
])
def test_configurations_refused_at_start(tmp_path, files, arguments, words):
    for name, content in files.items():
        os.makedirs(os.path.dirname(tmp_path / name), mode=0o700, exist_ok=True)
        _write(tmp_path / name, *(content if isinstance(content, tuple) else (content,)))
    if "config.toml" in files:
        arguments = arguments + ["--config", str(tmp_path / "config.toml")]
    result = command("serve", "--state-dir", str(tmp_path / "state"), "--modem", str(tmp_path / "absent"),
                     *(["--listen", "127.0.0.1:0"] if "--listen" not in arguments else []), *arguments, timeout=20)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith("sms-relay-server serve: ") and result.stderr.count("\n") == 1, result.stderr
    assert words in result.stderr
    assert "a" * 24 not in result.stderr and "1234" not in result.stderr
    if not any(name.startswith("state/") for name in files):
        assert not os.path.exists(tmp_path / "state")
    else:
        assert os.path.getsize(tmp_path / "state" / "relay.sqlite3") == 0   # left as found


def test_beyond_localhost_in_plain_http_when_a_proxy_on_this_host_is_said_to_have_the_tls(tmp_path):
    _write(tmp_path / "tokens", TOKENS)
    running = start(tmp_path, listen="0.0.0.0:0",
                    config="tokens_file = 'tokens'\nplain_http_behind_proxy = true\n")
    try:
        running.url = "http://127.0.0.1:" + running.url.rsplit(":", 1)[1]
        assert running.call("GET", "/v1/messages", headers={"Authorization": "Bearer " + "a" * 24})[0] == 200
    finally:
        assert running.stop() == 0
