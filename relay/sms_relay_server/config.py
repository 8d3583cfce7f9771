"""The service's settings: defaults, then the TOML file (--config), then the command line.

Secrets never sit in the file itself: it names the tokens file and the PIN file,
and the environment can give either instead (SMS_RELAY_SERVER_TOKENS,
SMS_RELAY_SERVER_PIN), as systemd's LoadCredential= or EnvironmentFile= do.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import math
import os
import tomllib
from typing import Any, Optional

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8025
PIN_VARIABLE = "SMS_RELAY_SERVER_PIN"


class ConfigError(Exception):
    """A setting that cannot be used; the service does not start (exit 2)."""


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
    log_level: str = "info"
    relay: dict[str, Any] = dataclasses.field(default_factory=dict)   # RelaySettings' keywords, as given
    incoming: Any = None                      # incoming_config.IncomingSettings: [incoming], else its defaults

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


# The file's keys: top-level names, and the tables that map onto the relay's settings.
_TOP = {
    "listen": str, "state_dir": str, "modems": list, "tokens_file": str, "pin_file": str,
    "max_text_length": int, "max_request_bytes": int, "stop_timeout": (int, float), "log_level": str,
    "resend_unknown": str,
}
_TABLES = {
    "retry": {"first": "retry_first", "max": "retry_max"},
    "expiry": {"default": "default_expiry", "max": "max_expiry"},
    "modem_rest": {"first": "modem_rest_first", "max": "modem_rest_max"},
    "reports": {"listen": "report_listen"},
}


def _seconds(where: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 < value < math.inf):
        raise ConfigError("%s must be a number of seconds above 0, not %r" % (where, value))
    return float(value)


def read_file(path: str, config: Config) -> None:
    """Applies the TOML file at ``path`` to ``config``."""
    try:
        with open(path, "rb") as file:
            data = tomllib.load(file)
    except OSError as error:
        raise ConfigError("cannot read the configuration file %s: %s" % (path, error.strerror or error)) from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError("the configuration file %s is not TOML: %s" % (path, error)) from None
    for key, value in data.items():
        if key == "incoming":
            from .incoming_config import read_table

            config.incoming = read_table(path, value)
            continue
        if key in _TABLES:
            if not isinstance(value, dict):
                raise ConfigError("%s: [%s] must be a table" % (path, key))
            for name, setting in value.items():
                if name not in _TABLES[key]:
                    raise ConfigError("%s: unknown key %s.%s (known: %s)" % (path, key, name, ", ".join(_TABLES[key])))
                where = "%s: %s.%s" % (path, key, name)
                if key == "reports":
                    if not isinstance(setting, bool):
                        raise ConfigError("%s must be true or false" % where)
                    config.relay[_TABLES[key][name]] = setting
                else:
                    config.relay[_TABLES[key][name]] = _seconds(where, setting)
            continue
        kind = _TOP.get(key)
        if kind is None:
            raise ConfigError("%s: unknown key %s" % (path, key))
        if not isinstance(value, kind) or isinstance(value, bool):
            raise ConfigError("%s: %s has the wrong type (%s)" % (path, key, type(value).__name__))
        _apply(config, key, value, path)


def _apply(config: Config, key: str, value: Any, path: str) -> None:
    here = os.path.dirname(os.path.abspath(path))
    if key == "listen":
        config.host, config.port = parse_listen(value)
    elif key in ("state_dir", "tokens_file", "pin_file"):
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
    elif key == "log_level":
        if value not in ("debug", "info", "warning", "error"):
            raise ConfigError("%s: log_level must be debug, info, warning or error" % path)
        config.log_level = value
    elif key == "resend_unknown":
        if value not in ("never", "always"):
            raise ConfigError('%s: resend_unknown must be "never" or "always"' % path)
        config.relay["resend_unknown"] = value


def load(config_file: Optional[str], modems: Optional[list[str]], listen: Optional[str],
         state_dir: Optional[str]) -> Config:
    """The settings from the file (if any), overridden by the options given."""
    config = Config()
    if config_file is not None:
        read_file(config_file, config)
    if modems:
        config.modems = list(modems)
    if listen is not None:
        config.host, config.port = parse_listen(listen)
    if state_dir is not None:
        config.state_dir = os.path.abspath(state_dir)
    if not config.state_dir:
        config.state_dir = default_state_dir()
    if config.incoming is None:
        from .incoming_config import IncomingSettings

        config.incoming = IncomingSettings()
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
