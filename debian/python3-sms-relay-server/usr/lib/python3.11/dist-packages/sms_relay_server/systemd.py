"""Talking to systemd: READY=1 once the API answers, STOPPING=1 on the way out, and the watchdog.

The watchdog pings come from a task on the event loop and only while the modem
workers are healthy, so a stuck loop or dead workers both let WatchdogSec=
run out and systemd restarts the service. Outside systemd (no NOTIFY_SOCKET)
all of this does nothing.
"""

from __future__ import annotations

import asyncio
import os
from typing import Any, Callable, Optional


def _notifier() -> Optional[Callable[[str], Any]]:
    if not os.environ.get("NOTIFY_SOCKET"):
        return None
    try:
        from systemd.daemon import notify   # Debian: python3-systemd
    except ImportError:
        return None
    return notify


def notify(state: str) -> bool:
    """Sends ``state`` (e.g. "READY=1") to systemd; False when not under systemd or without python3-systemd."""
    send = _notifier()
    if send is None:
        return False
    send(state)
    return True


def watchdog_interval() -> Optional[float]:
    """Half of WatchdogSec= in seconds, as sd_watchdog_enabled(3) advises; None when there is no watchdog."""
    usec = os.environ.get("WATCHDOG_USEC", "")
    pid = os.environ.get("WATCHDOG_PID", "")
    if not usec.isdigit() or int(usec) == 0 or (pid and pid != str(os.getpid())):
        return None
    return int(usec) / 2e6


async def watchdog(healthy: Callable[[], bool], log: Any) -> None:
    """Pings the watchdog every half period while ``healthy()``; runs until cancelled."""
    interval = watchdog_interval()
    if interval is None or _notifier() is None:
        return
    was_healthy = True
    while True:
        well = healthy()
        if well:
            notify("WATCHDOG=1")
        if well != was_healthy:
            (log.info if well else log.error)("watchdog", pinging="yes" if well else "no, the workers are not healthy")
            was_healthy = well
        await asyncio.sleep(interval)
