"""The service's settings and tokens as read from files, options and the environment."""

import sys

import pytest

from front_support import RELAY

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from sms_relay_server.http import auth  # noqa: E402
from sms_relay_server import config  # noqa: E402

pytestmark = pytest.mark.once


@pytest.mark.parametrize("text, address", [
    ("127.0.0.1:8025", ("127.0.0.1", 8025)),
    ("[::1]:0", ("::1", 0)),
    ("relay.example:80", ("relay.example", 80)),
])
def test_listen_addresses(text, address):
    assert config.parse_listen(text) == address


@pytest.mark.parametrize("text", ["8025", "127.0.0.1", ":8025", "127.0.0.1:65536", "127.0.0.1:http", "[::1]:"])
def test_bad_listen_addresses(text):
    with pytest.raises(config.ConfigError, match="HOST:PORT"):
        config.parse_listen(text)


@pytest.mark.parametrize("host, loopback", [
    ("127.0.0.1", True), ("127.5.0.1", True), ("::1", True), ("localhost", True),
    ("0.0.0.0", False), ("::", False), ("192.168.1.5", False), ("relay.example", False),
])
def test_only_loopback_addresses_go_without_tokens(host, loopback):
    assert config.Config(host=host).loopback_only() is loopback


def test_the_file_then_the_options(tmp_path, monkeypatch):
    monkeypatch.delenv("CREDENTIALS_DIRECTORY", raising=False)
    path = tmp_path / "config.toml"
    path.write_text('listen = "0.0.0.0:9000"\nstate_dir = "state"\ntokens_file = "tokens"\nmodems = ["/dev/ttyUSB2"]\n'
                    "[retry]\nfirst = 2\nmax = 60\n[expiry]\nmax = 3600\n[reports]\nlisten = false\n")
    loaded = config.load(str(path), None, None, None)
    assert (loaded.host, loaded.port, loaded.modems) == ("0.0.0.0", 9000, ["/dev/ttyUSB2"])
    assert loaded.state_dir == str(tmp_path / "state") and loaded.tokens_file == str(tmp_path / "tokens")
    assert loaded.relay == {"retry_first": 2.0, "retry_max": 60.0, "max_expiry": 3600.0, "report_listen": False}
    overridden = config.load(str(path), ["/dev/ttyACM0"], "127.0.0.1:1", str(tmp_path / "other"))
    assert (overridden.host, overridden.port, overridden.modems) == ("127.0.0.1", 1, ["/dev/ttyACM0"])
    assert overridden.state_dir == str(tmp_path / "other")


def test_systemd_credentials_fill_in_what_the_file_does_not_name(tmp_path, monkeypatch):
    (tmp_path / "tokens").write_text("")
    monkeypatch.setenv("CREDENTIALS_DIRECTORY", str(tmp_path))
    loaded = config.load(None, None, None, str(tmp_path / "state"))
    assert (loaded.tokens_file, loaded.pin_file) == (str(tmp_path / "tokens"), None)


def test_default_state_directory(monkeypatch):
    monkeypatch.setenv("STATE_DIRECTORY", "/var/lib/sms-relay-server")
    assert config.default_state_dir() == "/var/lib/sms-relay-server"
    monkeypatch.delenv("STATE_DIRECTORY")
    monkeypatch.setenv("XDG_STATE_HOME", "/home/ann/.state")
    expected = "/var/lib/sms-relay-server" if config.os.geteuid() == 0 else "/home/ann/.state/sms-relay-server"
    assert config.default_state_dir() == expected


SUBMIT, READ, ADMIN = "s" * 16, "r" * 16, "a" * 16


def test_scopes_of_tokens():
    tokens = auth.Tokens(auth.parse("submit %s\nread %s  # the dashboard\nadmin %s\nread %s\n"
                                    % (SUBMIT, READ, ADMIN, SUBMIT), "tokens"))
    assert tokens.scopes(SUBMIT) == {"submit", "read"}
    assert tokens.allows(ADMIN, "submit") and tokens.allows(ADMIN, "read") and tokens.allows(ADMIN, "admin")
    assert tokens.allows(READ, "read") and not tokens.allows(READ, "submit") and not tokens.allows(READ, "admin")
    assert not tokens.allows(READ + "x", "read") and not tokens.allows("ré" * 8, "read")
    assert not tokens.allows(None, "read")
    assert READ not in repr(tokens)


@pytest.mark.parametrize("header, token", [
    ("Bearer abc", "abc"), ("bearer  abc ", "abc"), ("Basic abc", None), ("Bearer", None), ("Bearer ", None), (None, None),
])
def test_bearer_header(header, token):
    assert auth.bearer(header) == token


def test_tokens_from_the_environment(monkeypatch):
    monkeypatch.setenv("SMS_RELAY_SERVER_TOKENS", "read %s, admin %s" % (READ, ADMIN))
    tokens = auth.load(None)
    assert tokens.scopes(READ) == {"read"} and tokens.scopes(ADMIN) == {"admin"}


@pytest.mark.parametrize("mode, refused", [(0o600, False), (0o400, False), (0o640, True), (0o604, True), (0o622, True)])
def test_a_tokens_file_others_may_open_is_refused(tmp_path, monkeypatch, mode, refused):
    monkeypatch.delenv("CREDENTIALS_DIRECTORY", raising=False)
    path = tmp_path / "tokens"
    path.write_text("read %s\n" % READ)
    path.chmod(mode)
    if refused:
        with pytest.raises(config.ConfigError, match=r"\(mode %04o\): chmod 600 " % mode):
            auth.load(str(path))
    else:
        assert auth.load(str(path)).scopes(READ) == {"read"}
    monkeypatch.setenv("CREDENTIALS_DIRECTORY", str(tmp_path))   # systemd's credentials: its own access control
    assert auth.load(str(path)).scopes(READ) == {"read"}


def test_a_shared_database_from_the_file_or_the_option(tmp_path):
    path = tmp_path / "config.toml"
    path.write_text('[database]\nurl = "postgresql://relay@db.example:5432/relay"\nlease_seconds = 10\n')
    (tmp_path / "passfile").write_text("db.example:5432:relay:relay:secret\n")
    loaded = config.load(str(path), None, None, str(tmp_path / "state"))
    assert (loaded.database_url, loaded.lease_seconds) == ("postgresql://relay@db.example:5432/relay", 10.0)
    assert loaded.passfile == str(tmp_path / "passfile")  # libpq reads it; the relay never does
    given = config.load(str(path), None, None, str(tmp_path / "state"), "postgresql://other@db2.example/relay")
    assert given.database_url == "postgresql://other@db2.example/relay"
    assert config.load(None, None, None, str(tmp_path / "state")).database_url is None  # SQLite
    # A primary and its standby, for whichever takes writes (libpq's multi-host form).
    both = "postgresql://relay@db1.example:5432,db2.example:5432/relay?target_session_attrs=read-write"
    assert config.load(None, None, None, str(tmp_path / "state"), both).database_url == both


@pytest.mark.parametrize("table, refusal", [
    ('url = "postgresql://relay:secret@db.example/relay"', "PGPASSWORD"),
    ('url = "postgresql://relay@db.example/relay?password=secret"', "PGPASSWORD"),
    ('url = "postgresql://relay:secret@db1.example:5432,db2.example:5432/relay?target_session_attrs=read-write"',
     "PGPASSWORD"),
    ('url = "mysql://relay@db.example/relay"', "postgresql://"),
    ('url = "postgresql://relay@db.example/relay"\nlease_seconds = 0', "lease_seconds"),
    ('host = "db.example"', "unknown key database.host"),
])
def test_database_settings_that_cannot_be_used(tmp_path, table, refusal):
    path = tmp_path / "config.toml"
    path.write_text("[database]\n" + table + "\n")
    with pytest.raises(config.ConfigError, match=refusal) as refused:
        config.load(str(path), None, None, str(tmp_path / "state"))
    assert "secret" not in str(refused.value)


@pytest.mark.parametrize("table, body, sentence", [
    ("alertmanager", "max_parts = 0", "alertmanager.max_parts must be a whole number"),
    ("incoming", "timeout = -1", "incoming.timeout must be a number of seconds above 0"),
    ("heartbeat", 'to = "+4915112345678"\nevery_seconds = 60\nextra = 1', "unknown key heartbeat.extra"),
    ("retry", "first = 0", "retry.first must be a number of seconds above 0"),
    ("reports", "listen = 1", "reports.listen must be true or false"),
    ("expiry", "soon = 1", "unknown key expiry.soon (known: default, max)"),
    ("modem_rest", "unable = 0", "modem_rest.unable must be a number of seconds above 0"),
    ('modem_profiles."/dev/ttyUSB2"', 'reset_settle = "long"',
     'modem_profiles."/dev/ttyUSB2": modem profile reset_settle=\'long\': expected float'),
    ('modem_profiles."356938035643809"', 'reset_command = "reboot"',
     'modem_profiles."356938035643809": modem profile reset_command: \'reboot\' is no AT command line'),
    ("modem_profiles", 'radio_pause = 1', 'modem_profiles."radio_pause" must be a table of profile keys'),
])
def test_each_wing_refuses_its_own_table_and_the_file_is_named_first(tmp_path, table, body, sentence):
    from sms_relay_server.refusals import SettingError

    path = tmp_path / "relay.toml"
    path.write_text("[%s]\n%s\n" % (table, body))
    with pytest.raises(config.ConfigError) as refused:
        config.load(str(path), None, None, str(tmp_path))
    assert str(refused.value).startswith("%s: %s" % (path, sentence))
    assert not isinstance(refused.value, SettingError)   # the service's refusal, not the wing's sentence
    assert isinstance(refused.value.__context__, SettingError)


RECEIVERS = '[alertmanager.receivers]\noncall = ["+4915112345678"]\n'


@pytest.mark.parametrize("body, sentence", [
    ("[budget]\nparts = 0", "budget.parts must be a whole number, 1 or more"),
    ("[budget]\nwindow_seconds = 9", "budget.window_seconds must be a number of seconds, at least 10"),
    ("[budget]\nperiod = 60", "unknown key budget.period"),
    ('[watchdog]\nreceiver = "oncall"\ntimeout_seconds = 5', "watchdog.timeout_seconds must be a number of seconds"),
    ("[watchdog]\ntimeout_seconds = 60", "watchdog.receiver must name a receiver"),
    ('[watchdog]\nreceiver = "dba"', "watchdog.receiver 'dba' is not in [alertmanager.receivers]"),
    ('[alertmanager.quiet_hours]\ndba = { hours = "22:00-07:00" }',
     "alertmanager.quiet_hours.dba: no such receiver"),
    ('[alertmanager.quiet_hours]\noncall = { hours = "22-7" }', 'alertmanager.quiet_hours.oncall.hours must be "HH:MM-HH:MM"'),
    ('[alertmanager.quiet_hours]\noncall = { hours = "22:00-07:00", timezone = "Mars/Olympus" }',
     "alertmanager.quiet_hours.oncall.timezone 'Mars/Olympus' is not a time zone"),
    ('[alertmanager.quiet_hours]\noncall = { hours = "22:00-07:00", pass = "critical" }',
     "alertmanager.quiet_hours.oncall.pass must be a list"),
])
def test_budget_watchdog_and_quiet_hours_that_cannot_be_used(tmp_path, body, sentence):
    path = tmp_path / "relay.toml"
    path.write_text(RECEIVERS + body + "\n")
    with pytest.raises(config.ConfigError) as refused:
        config.load(str(path), None, None, str(tmp_path))
    assert sentence in str(refused.value)


def test_budget_watchdog_and_quiet_hours_as_read(tmp_path):
    path = tmp_path / "relay.toml"
    path.write_text('[budget]\nparts = 3\nwindow_seconds = 30\n[watchdog]\nreceiver = "oncall"\n'
                    '[alertmanager]\nmax_parts = 2\n[alertmanager.quiet_hours]\n'
                    'oncall = { hours = "22:00-07:00", timezone = "Europe/Berlin", pass = ["critical"] }\n' + RECEIVERS)
    given = config.load(str(path), None, None, str(tmp_path))
    assert (given.budget.parts, given.budget.window_seconds) == (3, 30.0)
    assert (given.watchdog.alertname, given.watchdog.timeout_seconds) == ("Watchdog", 600.0)
    hours = given.alertmanager.quiet_hours["oncall"]
    # 2027-01-03 21:30 UTC is 22:30 in Berlin (quiet); 06:30 UTC the next day is 07:30 there (not).
    assert hours.holds({"warning"}, 1799011800.0) and not hours.holds({"critical"}, 1799011800.0)
    assert not hours.holds({"warning"}, 1799044200.0)


def test_the_readme_s_modem_profiles_are_taken_as_written_and_reach_the_modems_they_name(tmp_path):
    from readme_support import readme_blocks
    from sms_relay_server.sending.recovery import profile_for

    [block] = readme_blocks("When the modem misbehaves", "toml")
    path = tmp_path / "relay.toml"
    path.write_text(block)
    profiles = config.load(str(path), None, None, str(tmp_path)).modem_profiles
    quectel = "/dev/serial/by-id/usb-Quectel_EC25-if02-port0"
    assert profile_for(profiles, "/dev/ttyUSB0", "356938035643809") == {"reset_settle": 45, "radio_cycle_safe": False}
    assert profile_for(profiles, quectel, None)["setup"] == ['AT+QURCCFG="urcport","usbat"']
    assert profile_for(profiles, quectel, "356938035643809")["reset_settle"] == 45   # the IMEI's first
    assert profile_for(profiles, "/dev/ttyUSB0", None) is None
