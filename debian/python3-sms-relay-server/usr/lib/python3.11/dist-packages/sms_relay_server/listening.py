"""Where and how the API listens: beyond this machine only with tokens and TLS (or with a reverse proxy on
this host that has the TLS, said so), the TLS context itself, and how many connections the service keeps
open, derived from its file descriptor limit."""

from __future__ import annotations

import resource
import ssl
from typing import Any, Optional

from .config import Config, ConfigError, check_private

# Descriptors kept for everything but connections: the database (three per thread that uses it), the
# modems, the log, the event loop's own; then room for the accepts in flight: asyncio accepts up to the
# listen backlog in each round of its loop, a connection is counted two rounds later (when it is made) and
# one closed for the cap gives its descriptor back in the round after that; a sixteenth of the limit on
# top, for the limit's sake.
RESERVED_DESCRIPTORS = 64
LISTEN_BACKLOG = 64
ACCEPT_ROUNDS = 3
# TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3's are all of that kind.
TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20"


def tls_context(config: Config) -> Optional[ssl.SSLContext]:
    """The server's TLS context from tls_cert_file and tls_key_file; None when neither is given."""
    cert, key = config.tls_cert_file, config.tls_key_file
    if cert is None and key is None:
        return None
    if cert is None or key is None:
        raise ConfigError("tls_cert_file and tls_key_file go together; the configuration names only %s"
                          % ("tls_cert_file" if key is None else "tls_key_file"))
    if config.plain_http_behind_proxy:
        raise ConfigError("plain_http_behind_proxy = true and tls_cert_file contradict each other: keep one")
    try:
        with open(key, "rb") as file:
            check_private(file, key, "TLS key file")
    except OSError as error:
        raise ConfigError("cannot read the TLS key file %s: %s" % (key, error.strerror or error)) from None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(TLS12_CIPHERS)
    context.options |= ssl.OP_NO_COMPRESSION | ssl.OP_NO_RENEGOTIATION | ssl.OP_CIPHER_SERVER_PREFERENCE
    context.set_alpn_protocols(["http/1.1"])
    try:
        context.load_cert_chain(cert, key)
    except OSError as error:
        raise ConfigError("cannot read the TLS certificate %s: %s" % (cert, error.strerror or error)) from None
    except ssl.SSLError as error:
        raise ConfigError("the TLS certificate %s and key %s cannot be used: %s"
                          % (cert, key, error.reason or error)) from None
    return context


def check_exposure(config: Config, tokens: Any, tls: Optional[ssl.SSLContext]) -> None:
    """Beyond localhost, tokens are needed, and they must not cross the network in clear."""
    if config.loopback_only():
        return
    if not tokens:
        raise ConfigError(
            "listening on %s, beyond this machine, needs tokens: name a tokens_file in the configuration "
            "or set SMS_RELAY_SERVER_TOKENS" % config.listen
        )
    if tls is None and not config.plain_http_behind_proxy:
        raise ConfigError(
            "listening on %s, beyond this machine, needs TLS so that tokens never cross the network in clear: "
            "name tls_cert_file and tls_key_file in the configuration, or set plain_http_behind_proxy = true "
            "when a reverse proxy on this host serves TLS" % config.listen
        )


def connection_cap(config: Config) -> int:
    """How many connections may be open at once: max_connections, else what the descriptor limit leaves."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 1 << 20
    room = max(1, soft - RESERVED_DESCRIPTORS - ACCEPT_ROUNDS * LISTEN_BACKLOG - soft // 16)
    if config.max_connections is None:
        return room
    if config.max_connections > room:
        raise ConfigError("max_connections = %d is more than the file descriptor limit (%d) leaves for connections "
                          "(%d): raise the limit (LimitNOFILE=) or lower max_connections"
                          % (config.max_connections, soft, room))
    return config.max_connections
