"""``sms-relay-server serve``: the store, the modem workers and the HTTP API in one process, started and stopped in order.

Start: configuration (refused in one line, exit 2, when it cannot be used), the
state directory's lock (one service per state), the store (recovering what a crash left), the workers, the
listening socket, then READY=1. Stop (SIGTERM or SIGINT): no new connections,
the requests in hand answered, the intake's last batch written, then the workers
finish the part in flight and close their modems, within stop_timeout.
"""

from __future__ import annotations

import asyncio
import os
import signal
import ssl
from typing import Any, NamedTuple, Optional

from aiohttp import web

from ..http import auth
from ..sending import heartbeat
from . import state_directory, systemd
from ..http.app import application
from ..config import Config, ConfigError, load, read_pin, relay_settings
from ..http.connections import GuardedRunner, GuardedSite, quiet_loop_errors
from ..sending.intake import Intake
from ..http.listening import LISTEN_BACKLOG, check_exposure, connection_cap, tls_context
from ..logs import Log

REQUESTS_GRACE = 5.0   # seconds the requests in hand get to be answered once SIGTERM came


def serve(config_file: Optional[str], modems: Optional[list[str]], listen: Optional[str],
          state_dir: Optional[str], database: Optional[str] = None) -> int:
    config = load(config_file, modems, listen, state_dir, database)
    tokens = auth.load(config.tokens_file)
    pin = read_pin(config)
    tls = tls_context(config)
    check_exposure(config, tokens, tls)
    settings = relay_settings(config)
    cap = connection_cap(config)
    from ..receiving.settings import read_secret

    read_secret(config.incoming)
    from ..alerting.credentials import read_authorization

    authorization = read_authorization(config.alertmanager.credentials_file)
    log = Log(level=config.log_level)
    try:
        os.makedirs(config.state_dir, mode=0o700, exist_ok=True)
        # Held until the process ends: recovery below must never run beside a living service's parts in flight.
        lock = state_directory.hold(config.state_dir)
    except OSError as failure:
        log.error("state-dir", path=config.state_dir, error=failure.strerror or str(failure))
        return 1
    state_directory.check_database(config.state_dir)

    from ..sending.workers import Relay
    from ..store import open_shared_store, open_store

    try:
        if config.database_url is None:
            store = open_store(config.state_dir)
        else:
            from ..store.postgres_connector import describe_url

            store = open_shared_store(config.database_url, config.state_dir, config.lease_seconds, config.passfile)
            log.info("database", database=describe_url(config.database_url), host=store.host,
                     lease_seconds=config.lease_seconds)
        recovery = store.recover()
    except Exception as failure:
        log.error("store-failed", state_dir=config.state_dir, error=str(failure) or repr(failure))
        return 1
    for message_id in recovery.unknown:
        log.warning("message-unknown", id=message_id, reason="the relay stopped while a part was with the modem")
    for message_id in recovery.resumed:
        log.info("message-resumed", id=message_id)
    relay = Relay(store, config.modems, settings, pin, log)
    relay.profiles = config.modem_profiles
    webhook = None
    if config.incoming.webhook is not None:
        from ..receiving.webhook import Webhook

        webhook = Webhook(store, config.incoming, log)
    silencer = None
    if config.alertmanager.url is not None:
        from ..alerting.silencer import Silencer

        silencer = Silencer(store, config.alertmanager, log, relay.wake, authorization=authorization)
    escalator = None
    if config.alertmanager.escalations:
        from ..alerting.escalation import Escalator

        escalator = Escalator(store, config.alertmanager, log, relay.wake_calls, relay.can_call)
        relay.calls = (config.alertmanager.url is not None,)
        settled = store.settle_calls_in_doubt()   # dialing when this host stopped: the phone may have rung
        if settled:
            log.warning("calls-in-doubt", count=settled, outcome="failed", reason="the relay stopped during them")
    if config.incoming.listen:
        told = [part.wake for part in (webhook, silencer, escalator) if part is not None]

        def kept() -> None:   # a received message is kept: the webhook, the silencer, the escalator look at once
            for wake in told:
                wake()

        relay.incoming = (config.incoming, kept, silencer is not None)
    try:
        return asyncio.run(_run(config, settings, store, relay, tokens, log, Listening(tls, cap), webhook, silencer,
                                escalator))
    finally:
        log.info("stopped")
        os.close(lock)


class Listening(NamedTuple):
    tls: Optional[ssl.SSLContext]
    cap: int   # connections open at once


def reload_tokens(config: Config, tokens: auth.Tokens, log: Log) -> None:
    """SIGHUP: the tokens file read again; a file that cannot be used keeps the tokens in use."""
    try:
        new = auth.load(config.tokens_file)
        if not new and not config.loopback_only():
            raise ConfigError("it holds no tokens, and listening beyond this machine needs them")
    except ConfigError as failure:
        log.error("tokens-not-reloaded", reason=str(failure), kept="the tokens in use")
        return
    tokens.replace(new)
    log.info("tokens-reloaded", tokens=len(new))


async def _run(config: Config, settings: Any, store: Any, relay: Any, tokens: auth.Tokens, log: Log,
               listening: Listening, webhook: Any = None, silencer: Any = None, escalator: Any = None) -> int:
    loop = asyncio.get_running_loop()
    quiet_loop_errors(loop, log)
    stop = asyncio.Event()
    caught: list[str] = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, lambda name=signal.Signals(signum).name: (caught.append(name), stop.set()))
    loop.add_signal_handler(signal.SIGHUP, reload_tokens, config, tokens, log)

    intake = Intake(store, relay.wake, log, config.store_timeout)
    intake.start()
    app = application(config, settings, store, intake, tokens, log, relay.wake, relay.healthy,
                      relay.health_problem)
    app["notes"] = relay.notes
    # auto_decompress off: http/bodies.py inflates within the body limit instead.
    runner = GuardedRunner(app, listening.cap, config.request_timeout, log, access_log=None, handle_signals=False,
                           keepalive_timeout=config.idle_timeout, auto_decompress=False)
    await runner.setup()
    site = GuardedSite(runner, config.host, config.port, config.request_timeout, ssl_context=listening.tls,
                       backlog=LISTEN_BACKLOG, reuse_address=True, shutdown_timeout=REQUESTS_GRACE)
    relay.start()
    beating = heartbeat.start(store, config.heartbeat, relay.wake, log)
    noticing = _start_notices(config, settings, store, relay.wake, log)
    if webhook is not None:
        webhook.start()
    if silencer is not None:
        silencer.start()
    if escalator is not None:
        escalator.start()
    try:
        await site.start()
    except OSError as failure:
        log.error("listen-failed", address=config.listen, error=failure.strerror or str(failure))
        _stop_notices(noticing)
        await _stop(config, intake, relay, runner, log, beating, webhook, silencer, escalator)
        return 1
    addresses = ",".join(_address(a) for a in runner.addresses)
    log.info("listening", address=addresses, state_dir=config.state_dir,
             modems=",".join(config.modems) if config.modems else "every port that can send",
             tokens="required" if tokens else "none", tls="yes" if listening.tls else "no",
             connections=listening.cap)
    systemd.notify("READY=1\nSTATUS=listening on %s" % addresses)
    watchdog = loop.create_task(systemd.watchdog(relay.healthy, log))

    await stop.wait()
    log.info("stopping", signal=caught[0] if caught else None, bound=config.stop_timeout)
    systemd.notify("STOPPING=1")
    watchdog.cancel()
    await site.stop()
    _stop_notices(noticing)
    await _stop(config, intake, relay, runner, log, beating, webhook, silencer, escalator)
    return 0


def _start_notices(config: Config, settings: Any, store: Any, wake: Any, log: Log) -> list[Any]:
    """The digests of held texts (with [budget] or quiet hours) and the watchdog's timer ([watchdog])."""
    started: list[Any] = []
    alerting = config.alertmanager
    if config.budget is not None or alerting.quiet_hours:
        from ..alerting.digests import Digester

        started.append(Digester(store, config.budget, alerting.quiet_hours, alerting.max_parts,
                                alerting.url is not None, settings.default_expiry, wake, log))
    if config.watchdog is not None:
        from ..alerting.watchdog import WatchdogTimer

        started.append(WatchdogTimer(store, config.watchdog, alerting.receivers[config.watchdog.receiver],
                                     settings.default_expiry, wake, log))
    for thread in started:
        thread.start()
    return started


def _stop_notices(started: list[Any]) -> None:
    for thread in started:
        thread.stop()


async def _stop(config: Config, intake: Intake, relay: Any, runner: web.AppRunner, log: Log,
                beating: Optional[heartbeat.HeartbeatSender] = None, webhook: Any = None,
                silencer: Any = None, escalator: Any = None) -> None:
    if beating is not None:
        beating.stop()
    if escalator is not None:   # a step half paged is not: its transaction never committed
        await asyncio.get_running_loop().run_in_executor(None, escalator.stop)
    if silencer is not None:   # a silence being asked for is asked again by the next start (it stays pending)
        await asyncio.get_running_loop().run_in_executor(None, silencer.stop)
    await intake.close()
    await asyncio.get_running_loop().run_in_executor(None, relay.stop, config.stop_timeout)
    if webhook is not None:
        await webhook.close()
    await runner.cleanup()


def _address(address: Any) -> str:
    host, port = address[0], address[1]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
