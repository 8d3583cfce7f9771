"""The service's settings: defaults, then the TOML file (--config), then the command line.

Secrets never sit in the file itself: it names the tokens file and the PIN file,
and the environment can give either instead (SMS_RELAY_SERVER_TOKENS,
SMS_RELAY_SERVER_PIN), as systemd's LoadCredential= or EnvironmentFile= do.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import os
import tomllib
from typing import Any, Optional

from .alerting.settings import AlertSettings, read_table
from .refusals import ConfigError, SettingError, seconds
from .sending.settings import (RELAY_TABLES, Heartbeat, read_modem_profiles, read_relay_table,
                               read_table as read_heartbeat, relay_settings_of)

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8025
PIN_VARIABLE = "SMS_RELAY_SERVER_PIN"


@dataclasses.dataclass
class Config:
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT
    state_dir: str = ""
    modems: Optional[list[str]] = None        # None: every port that can send
    tokens_file: Optional[str] = None
    pin_file: Optional[str] = None
    max_text_length: int = 1600               # characters; ten GSM-7 parts are 1530
    max_request_bytes: int = 64 * 1024
    stop_timeout: float = 30.0                # seconds SIGTERM waits for the parts in flight
    store_timeout: float = 5.0                # seconds a request waits for the database before its 503
    log_level: str = "info"
    request_timeout: float = 10.0             # seconds a connection has to send a whole request
    idle_timeout: float = 15.0                # seconds an idle keep-alive connection is kept
    max_connections: Optional[int] = None     # None: derived from the file descriptor limit
    tls_cert_file: Optional[str] = None
    tls_key_file: Optional[str] = None
    plain_http_behind_proxy: bool = False     # beyond localhost without TLS: a reverse proxy on this host has it
    relay: dict[str, Any] = dataclasses.field(default_factory=dict)   # RelaySettings' keywords, as given
    alertmanager: AlertSettings = dataclasses.field(default_factory=AlertSettings)
    heartbeat: Optional[Heartbeat] = None
    database_url: Optional[str] = None        # PostgreSQL shared by several hosts; None: SQLite in state_dir
    lease_seconds: float = 30.0               # how long a host silent on that database keeps its work
    passfile: Optional[str] = None            # libpq's password file: "passfile" next to the configuration
    incoming: Any = None                      # receiving.settings.IncomingSettings: [incoming], else its defaults
    budget: Any = None                        # alerting.notice_settings.Budget: [budget]; None: no budget
    watchdog: Any = None                      # alerting.notice_settings.Watchdog: [watchdog]; None: none
    modem_profiles: dict[str, Any] = dataclasses.field(default_factory=dict)  # by IMEI, port or pattern

    @property
    def listen(self) -> str:
        return "[%s]:%d" % (self.host, self.port) if ":" in self.host else "%s:%d" % (self.host, self.port)

    def loopback_only(self) -> bool:
        if self.host == "localhost":
            return True
        try:
            return ipaddress.ip_address(self.host).is_loopback
        except ValueError:
            return False   # a name that resolves elsewhere, or "" (every address)


def default_state_dir() -> str:
    # systemd's StateDirectory= names it in $STATE_DIRECTORY.
    given = os.environ.get("STATE_DIRECTORY")
    if given:
        return given.split(":")[0]
    if os.geteuid() == 0:
        return "/var/lib/sms-relay-server"
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "sms-relay-server")


def parse_listen(value: str) -> tuple[str, int]:
    """'HOST:PORT' or '[IPv6]:PORT' as (host, port)."""
    host, colon, port = value.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not colon or not port.isdigit() or not 0 <= int(port) <= 65535 or not host:
        raise ConfigError("listen address %r is not HOST:PORT (for example 127.0.0.1:%d)" % (value, DEFAULT_PORT))
    return host, int(port)


# The file's top-level keys (the tables that map onto the relay's settings are sending/settings.py's).
_TOP = {
    "listen": str, "state_dir": str, "modems": list, "tokens_file": str, "pin_file": str,
    "max_text_length": int, "max_request_bytes": int, "stop_timeout": (int, float), "log_level": str,
    "resend_unknown": str, "store_timeout": (int, float), "request_timeout": (int, float), "idle_timeout": (int, float),
    "max_connections": int, "tls_cert_file": str, "tls_key_file": str, "plain_http_behind_proxy": bool,
}


def _database(path: str, table: Any, config: Config) -> None:
    from .store.settings import read_table as read_database   # the store's package only for a file that names it

    for name, value in _table(path, read_database, table).items():
        setattr(config, name, value)
    passfile = os.path.join(os.path.dirname(os.path.abspath(path)), "passfile")
    if os.path.isfile(passfile):
        config.passfile = passfile


def check_database_url(url: str) -> None:
    """A PostgreSQL URL without a password (libpq finds that, so it is in no log or process list)."""
    if not url.startswith(("postgresql://", "postgres://")):
        raise ConfigError("the database URL must start with postgresql:// (for example "
                          "postgresql://relay@db.example:5432/relay)")
    from .store.postgres_connector import refuse_password

    try:
        refuse_password(url)
    except ValueError as refusal:
        raise ConfigError(str(refusal)) from None


def _seconds(where: str, value: Any) -> float:
    try:
        return seconds(where, value)
    except SettingError as refusal:
        raise ConfigError(str(refusal)) from None


def read_file(path: str, config: Config) -> None:
    """Applies the TOML file at ``path`` to ``config``."""
    try:
        with open(path, "rb") as file:
            data = tomllib.load(file)
    except OSError as error:
        raise ConfigError("cannot read the configuration file %s: %s" % (path, error.strerror or error)) from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError("the configuration file %s is not TOML: %s" % (path, error)) from None
    except UnicodeDecodeError as error:
        raise ConfigError("the configuration file %s is not UTF-8 text (byte %d is 0x%02x); TOML files are UTF-8"
                          % (path, error.start, error.object[error.start])) from None
    for key, value in data.items():
        if key == "alertmanager":
            config.alertmanager = _table(path, read_table, value, os.path.dirname(os.path.abspath(path)))
            continue
        if key == "heartbeat":
            config.heartbeat = _table(path, read_heartbeat, value)
            continue
        if key == "database":
            _database(path, value, config)
            continue
        if key == "modem_profiles":
            config.modem_profiles = _table(path, read_modem_profiles, value)
            continue
        if key == "incoming":
            from .receiving.settings import read_table as read_incoming

            config.incoming = _table(path, read_incoming, value, os.path.dirname(os.path.abspath(path)))
            continue
        if key in ("budget", "watchdog"):
            from .alerting import notice_settings

            reader = notice_settings.read_budget if key == "budget" else notice_settings.read_watchdog
            setattr(config, key, _table(path, reader, value))
            continue
        if key in RELAY_TABLES:
            config.relay.update(_table(path, read_relay_table, key, value))
            continue
        kind = _TOP.get(key)
        if kind is None:
            raise ConfigError("%s: unknown key %s" % (path, key))
        if not isinstance(value, kind) or (isinstance(value, bool) and kind is not bool):
            raise ConfigError("%s: %s has the wrong type (%s)" % (path, key, type(value).__name__))
        _apply(config, key, value, path)


def _table(path: str, read: Any, *arguments: Any) -> Any:
    """A wing's table as its reader reads it; the reader's refusal as the service's, naming the file."""
    try:
        return read(*arguments)
    except SettingError as refusal:
        raise ConfigError("%s: %s" % (path, refusal)) from None


def _apply(config: Config, key: str, value: Any, path: str) -> None:
    here = os.path.dirname(os.path.abspath(path))
    if key == "listen":
        config.host, config.port = parse_listen(value)
    elif key in ("state_dir", "tokens_file", "pin_file", "tls_cert_file", "tls_key_file"):
        setattr(config, key, os.path.join(here, os.path.expanduser(value)))   # relative to the file
    elif key == "modems":
        if not value or not all(isinstance(port, str) and port for port in value):
            raise ConfigError("%s: modems must be a list of port names such as [\"/dev/ttyUSB2\"]" % path)
        config.modems = list(value)
    elif key in ("max_text_length", "max_request_bytes"):
        if value < 1:
            raise ConfigError("%s: %s must be at least 1" % (path, key))
        setattr(config, key, value)
    elif key == "stop_timeout":
        config.stop_timeout = _seconds("%s: stop_timeout" % path, value)
    elif key == "store_timeout":
        config.store_timeout = _seconds("%s: store_timeout" % path, value)
    elif key == "log_level":
        if value not in ("debug", "info", "warning", "error"):
            raise ConfigError("%s: log_level must be debug, info, warning or error" % path)
        config.log_level = value
    elif key == "resend_unknown":
        if value not in ("never", "always"):
            raise ConfigError('%s: resend_unknown must be "never" or "always"' % path)
        config.relay["resend_unknown"] = value
    elif key in ("request_timeout", "idle_timeout"):
        setattr(config, key, _seconds("%s: %s" % (path, key), value))
    elif key == "max_connections":
        if value < 1:
            raise ConfigError("%s: max_connections must be at least 1" % path)
        config.max_connections = value
    elif key == "plain_http_behind_proxy":
        config.plain_http_behind_proxy = value


def load(config_file: Optional[str], modems: Optional[list[str]], listen: Optional[str],
         state_dir: Optional[str], database: Optional[str] = None) -> Config:
    """The settings from the file (if any), overridden by the options given."""
    config = Config()
    if config_file is not None:
        read_file(config_file, config)
    if database is not None:
        config.database_url = database
    if config.database_url is not None:
        check_database_url(config.database_url)
    if modems:
        config.modems = list(modems)
    if listen is not None:
        config.host, config.port = parse_listen(listen)
    if state_dir is not None:
        config.state_dir = os.path.abspath(state_dir)
    if not config.state_dir:
        config.state_dir = default_state_dir()
    if config.incoming is None:
        from .receiving.settings import IncomingSettings

        config.incoming = IncomingSettings()
    if config.watchdog is not None and config.watchdog.receiver not in config.alertmanager.receivers:
        raise ConfigError("%s: watchdog.receiver %r is not in [alertmanager.receivers]"
                          % (config_file, config.watchdog.receiver))
    _credentials(config)
    return config


def _credentials(config: Config) -> None:
    """systemd's LoadCredential= files named "tokens" and "pin", where the configuration names none."""
    directory = os.environ.get("CREDENTIALS_DIRECTORY")
    if not directory:
        return
    for name, key in (("tokens", "tokens_file"), ("pin", "pin_file")):
        path = os.path.join(directory, name)
        if getattr(config, key) is None and os.path.isfile(path):
            setattr(config, key, path)


def read_pin(config: Config) -> Optional[str]:
    """The SIM's PIN from the PIN file, else from SMS_RELAY_SERVER_PIN; None when neither has one."""
    from gsmmodem.validation import check_pin

    if config.pin_file is not None:
        try:
            with open(config.pin_file, "rb") as file:
                check_private(file, config.pin_file, "PIN file")
                raw = file.read(64)
        except OSError as error:
            raise ConfigError("cannot read the PIN file %s: %s" % (config.pin_file, error.strerror or error)) from None
        pin, source = raw.decode("ascii", "replace").strip(), "the PIN file %s" % config.pin_file
    else:
        pin, source = os.environ.get(PIN_VARIABLE, "").strip(), PIN_VARIABLE
        if not pin:
            return None
    try:
        check_pin(pin)
    except ValueError:
        raise ConfigError("the PIN from %s is not 4 to 8 digits (it is not shown)" % source) from None
    return pin


def check_private(file: Any, path: str, what: str) -> None:
    """ConfigError when the open secret file can be read or written by anyone but its owner: as ssh refuses
    such a private key, the service refuses a secret others may have read (or replaced). systemd's credentials
    are left alone: systemd gives them to the service's user alone, by an ACL where it must, and an ACL's mask
    shows in the group bits."""
    credentials = os.environ.get("CREDENTIALS_DIRECTORY")
    if credentials and os.path.dirname(os.path.abspath(path)) == os.path.abspath(credentials):
        return
    mode = os.fstat(file.fileno()).st_mode
    if mode & 0o077:
        raise ConfigError("the %s %s is open to others (mode %04o): chmod 600 %s" % (what, path, mode & 0o7777, path))


def relay_settings(config: Config) -> Any:
    """The relay's settings from the file's tables (sending/settings.py checks them together)."""
    try:
        return relay_settings_of(config.relay)
    except SettingError as refusal:
        raise ConfigError(str(refusal)) from None
