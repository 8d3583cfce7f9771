"""[alertmanager] credentials_file: a bearer token or user:password, read once at start from a file only
its owner may read; refused (exit 2, one line, the value never shown) otherwise. The URL list and
ack_scope are checked at start too."""

import base64
import os

import pytest

from front_support import command

pytestmark = pytest.mark.once

from sms_relay_server import config  # noqa: E402
from sms_relay_server.alerting.credentials import read_authorization  # noqa: E402

SECRET = "t0ken-of-the-pager"


@pytest.mark.parametrize("mode, content, header", [
    (0o600, SECRET + "\n", "Bearer " + SECRET),
    (0o400, "Bearer " + SECRET, "Bearer " + SECRET),
    (0o600, "relay:pa55:word", "Basic " + base64.b64encode(b"relay:pa55:word").decode()),
    (0o640, SECRET, "may be read or changed by its group or others"),
    (0o604, SECRET, "may be read or changed by its group or others"),
    (0o620, SECRET, "may be read or changed by its group or others"),
    (0o600, "\n", "one line of 1 to 4096 bytes"),
    (0o600, SECRET + "\n" + SECRET, "one line of 1 to 4096 bytes"),
])
def test_the_credentials_file(tmp_path, mode, content, header):
    path = tmp_path / "am.credentials"
    path.write_text(content)
    os.chmod(path, mode)
    if header.startswith(("Bearer ", "Basic ")):
        assert read_authorization(str(path)) == header
    else:
        with pytest.raises(config.ConfigError, match=header) as refusal:
            read_authorization(str(path))
        assert SECRET not in str(refusal.value)


def loaded(tmp_path, table):
    path = tmp_path / "relay.toml"
    path.write_text("[alertmanager]\n" + table)
    return config.load(str(path), None, None, str(tmp_path / "state")).alertmanager


def test_a_list_of_urls_and_the_scope(tmp_path):
    given = loaded(tmp_path, 'url = ["http://am1:9093", "http://am2:9093"]\nack_scope = "alerts"\n'
                             'credentials_file = "am.credentials"\n')
    assert (given.url, given.urls, given.ack_scope) == ("http://am1:9093", ("http://am1:9093", "http://am2:9093"), "alerts")
    assert given.credentials_file == str(tmp_path / "am.credentials")
    assert loaded(tmp_path, 'url = "http://am1:9093"\n').urls == ("http://am1:9093",)


@pytest.mark.parametrize("table, sentence", [
    ("url = []", "empty list"),
    ('url = ["http://am1:9093", "http://am1:9093"]', "twice"),
    ('url = ["http://am1:9093", "am2:9093"]', "http:// or https:// URL"),
    ('ack_scope = "alert"', 'ack_scope must be "group" or "alerts"'),
    ("credentials_file = 5", "file name"),
])
def test_settings_that_cannot_work_are_refused(tmp_path, table, sentence):
    with pytest.raises(config.ConfigError, match=sentence):
        loaded(tmp_path, table)


def test_serve_refuses_credentials_others_may_read(tmp_path):
    secret = tmp_path / "am.credentials"
    secret.write_text("relay:" + SECRET)
    os.chmod(secret, 0o644)
    (tmp_path / "relay.toml").write_text('[alertmanager]\nurl = "http://127.0.0.1:9/"\n'
                                         'credentials_file = "am.credentials"\n')
    done = command("serve", "--config", str(tmp_path / "relay.toml"), "--state-dir", str(tmp_path / "state"),
                   "--listen", "127.0.0.1:0", "--modem", str(tmp_path / "none"))
    assert done.returncode == 2, done.stderr
    assert "may be read or changed by its group or others" in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1 and SECRET not in done.stderr
