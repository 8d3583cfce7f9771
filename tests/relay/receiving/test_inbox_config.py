"""The [incoming] table as the service reads it at start: a webhook URL that cannot work, a secret file
others may read, or an unknown key stops it with one line and exit 2; good settings reach the service."""

import os

import pytest

from front_support import command

pytestmark = pytest.mark.once

from sms_relay_server import config  # noqa: E402
from sms_relay_server.receiving.settings import read_secret  # noqa: E402


def loaded(tmp_path, table):
    path = tmp_path / "relay.toml"
    path.write_text("[incoming]\n" + table)
    return config.load(str(path), None, None, str(tmp_path / "state")).incoming


def test_the_settings_and_their_defaults(tmp_path):
    assert loaded(tmp_path, "").webhook is None and config.load(None, None, None, str(tmp_path)).incoming.listen
    given = loaded(tmp_path, 'webhook = "https://hooks.example:8443/sms"\nsecret_file = "secret"\n'
                             "reply_window_seconds = 3600\nretry_first = 2\nsim_is_ours = true\n")
    assert (given.webhook, given.secret_file) == ("https://hooks.example:8443/sms", str(tmp_path / "secret"))
    assert (given.reply_window, given.retry_first, given.retry_max, given.sim_is_ours) == (3600.0, 2.0, 300.0, True)
    assert given.country_code is None                       # the SIM's IMSI tells, by default
    assert [loaded(tmp_path, "country_code = %s\n" % value).country_code for value in ('"+44"', '"49"', "1")] == [
        "44", "49", "1"]


@pytest.mark.parametrize("table, sentence", [
    ('webhook = "ftp://hooks.example/sms"', "http:// or https:// URL"),
    ('webhook = "https:///sms"', "http:// or https:// URL"),
    ('webhook = "http://hooks.example:99999/"', "port"),
    ("webhook = 5", "http:// or https:// URL"),
    ('secret_file = "secret"', "no incoming.webhook"),
    ("reply_window_seconds = 0", "above 0"),
    ("listen = 1", "true or false"),
    ("retry_first = 10\nretry_max = 5", "retry_first is above"),
    ("hook = 1", "unknown key incoming.hook"),
    ('country_code = "049"', "country calling code"),
    ('country_code = "4412"', "country calling code"),
    ('country_code = "UK"', "country calling code"),
    ("country_code = true", "country calling code"),
])
def test_settings_that_cannot_work_are_refused(tmp_path, table, sentence):
    with pytest.raises(config.ConfigError, match=sentence):
        loaded(tmp_path, table)


@pytest.mark.parametrize("mode, content, refused", [
    (0o600, b"k3y-of-the-webhook\n", None),
    (0o640, b"k3y-of-the-webhook", None),
    (0o644, b"k3y-of-the-webhook", "may be read by others"),
    (0o600, b"\n", "1 to 4096 bytes"),
])
def test_the_secret_file(tmp_path, mode, content, refused):
    secret = tmp_path / "secret"
    secret.write_bytes(content)
    os.chmod(secret, mode)
    settings = loaded(tmp_path, 'webhook = "http://127.0.0.1:9/"\nsecret_file = "secret"\n')
    if refused is None:
        read_secret(settings)
        assert settings.secret == b"k3y-of-the-webhook" and "k3y-of-the-webhook" not in repr(settings)
    else:
        with pytest.raises(config.ConfigError, match=refused):
            read_secret(settings)


def test_serve_refuses_a_secret_others_may_read(tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("k3y-of-the-webhook")
    os.chmod(secret, 0o604)
    (tmp_path / "relay.toml").write_text('[incoming]\nwebhook = "http://127.0.0.1:9/"\nsecret_file = "secret"\n')
    done = command("serve", "--config", str(tmp_path / "relay.toml"), "--state-dir", str(tmp_path / "state"),
                   "--listen", "127.0.0.1:0", "--modem", str(tmp_path / "none"))
    assert done.returncode == 2, done.stderr
    assert "may be read by others" in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert "k3y" not in done.stderr
