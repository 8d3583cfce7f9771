"""``sms-relay-server serve``: the store, the modem workers and the HTTP API in one process, started and stopped in order.

Start: configuration, the store (recovering what a crash left), the workers, the
listening socket, then READY=1. Stop (SIGTERM or SIGINT): no new connections,
the requests in hand answered, the intake's last batch written, then the workers
finish the part in flight and close their modems, within stop_timeout.
"""

from __future__ import annotations

import asyncio
import os
import signal
import sys
from typing import Any, Optional

from aiohttp import web

from . import auth, systemd
from .api import application
from .config import Config, ConfigError, load, read_pin
from .intake import Intake
from .logs import Log

REQUESTS_GRACE = 5.0   # seconds the requests in hand get to be answered once SIGTERM came


def serve(config_file: Optional[str], modems: Optional[list[str]], listen: Optional[str],
          state_dir: Optional[str]) -> int:
    config = load(config_file, modems, listen, state_dir)
    tokens = auth.load(config.tokens_file)
    pin = read_pin(config)
    if not config.loopback_only() and not tokens:
        raise ConfigError(
            "listening on %s, beyond this machine, needs tokens: name a tokens_file in the configuration "
            "or set SMS_RELAY_SERVER_TOKENS" % config.listen
        )
    from .incoming_config import read_secret

    read_secret(config.incoming)
    log = Log(level=config.log_level)

    from .models import RelaySettings

    try:
        settings = RelaySettings(**config.relay)
    except (TypeError, ValueError) as failure:
        raise ConfigError("the relay's settings cannot be used: %s" % failure) from None
    try:
        os.makedirs(config.state_dir, mode=0o700, exist_ok=True)
    except OSError as failure:
        log.error("state-dir", path=config.state_dir, error=failure.strerror or str(failure))
        return 1

    from .relay import Relay
    from .store import open_store

    try:
        store = open_store(config.state_dir)
        recovery = store.recover()
    except Exception as failure:
        log.error("store-failed", state_dir=config.state_dir, error=repr(failure))
        return 1
    for message_id in recovery.unknown:
        log.warning("message-unknown", id=message_id, reason="the relay stopped while a part was with the modem")
    for message_id in recovery.resumed:
        log.info("message-resumed", id=message_id)
    relay = Relay(store, config.modems, settings, pin, log)
    webhook = None
    if config.incoming.webhook is not None:
        from .webhook import Webhook

        webhook = Webhook(store, config.incoming, log)
    if config.incoming.listen:
        relay.incoming = (config.incoming, webhook.wake if webhook is not None else lambda: None)
    try:
        return asyncio.run(_run(config, settings, store, relay, tokens, log, webhook))
    finally:
        log.info("stopped")


async def _run(config: Config, settings: Any, store: Any, relay: Any, tokens: auth.Tokens, log: Log,
               webhook: Any = None) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    caught: list[str] = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda name=signal.Signals(signum).name: (caught.append(name), stop.set()))

    intake = Intake(store, relay.wake, log)
    intake.start()
    app = application(config, settings, store, intake, tokens, log, relay.wake, relay.healthy)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, config.host, config.port, reuse_address=True, shutdown_timeout=REQUESTS_GRACE)
    relay.start()
    if webhook is not None:
        webhook.start()
    try:
        await site.start()
    except OSError as failure:
        log.error("listen-failed", address=config.listen, error=failure.strerror or str(failure))
        await _stop(config, intake, relay, runner, log, webhook)
        return 1
    addresses = ",".join(_address(a) for a in runner.addresses)
    log.info("listening", address=addresses, state_dir=config.state_dir,
             modems=",".join(config.modems) if config.modems else "every port that can send",
             tokens="required" if tokens else "none")
    systemd.notify("READY=1\nSTATUS=listening on %s" % addresses)
    watchdog = loop.create_task(systemd.watchdog(relay.healthy, log))

    await stop.wait()
    log.info("stopping", signal=caught[0] if caught else None, bound=config.stop_timeout)
    systemd.notify("STOPPING=1")
    watchdog.cancel()
    await site.stop()
    await _stop(config, intake, relay, runner, log, webhook)
    return 0


async def _stop(config: Config, intake: Intake, relay: Any, runner: web.AppRunner, log: Log,
                webhook: Any = None) -> None:
    await intake.close()
    await asyncio.get_running_loop().run_in_executor(None, relay.stop, config.stop_timeout)
    if webhook is not None:
        await webhook.close()
    await runner.cleanup()


def _address(address: Any) -> str:
    host, port = address[0], address[1]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
