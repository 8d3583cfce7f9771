"""Crash points for the tests: SMS_RELAY_SERVER_CRASH_AT=<point>[:<n>] makes the process kill itself
(SIGKILL, as a power cut would leave it) the n-th time it reaches <point>; <point>:<n>:stop freezes it
there instead (SIGSTOP, as a hung host or one cut off from the network: the test continues it with
SIGCONT). Unset, reaching a point costs one comparison."""

from __future__ import annotations

import os
import signal
import threading

# After a body is written and before its answer there is no point: the driver writes and waits in one
# call. The tests kill the process from outside there, while the simulator holds the answer back.
POINTS = ("stored", "taken", "before-body", "after-cmgs", "between-parts", "waiting-report",
          # Receiving: a message read from the modem, kept in the store, let go by the modem; a POST to the webhook.
          "incoming-read", "incoming-stored", "incoming-confirmed", "before-webhook",
          # A routed part of a long message kept while it waits for its siblings, not yet acknowledged.
          "incoming-part-held",
          # Entries of the modem's memory announced (or listed), noted in the store, not yet read.
          "incoming-noted",
          # An ACK: Alertmanager took its silence, the store does not know yet.
          "silence-posted",
          # Held texts folded into their digest, the digest queued.
          "digest-stored",
          # An escalating chain: a step's pages committed; a call dialed (ATD answered), its outcome not stored.
          "escalation-paged", "call-dialed")

_lock = threading.Lock()
_counts = {}  # type: dict


def _target():
    setting = os.environ.get("SMS_RELAY_SERVER_CRASH_AT", "")
    if not setting:
        return None
    point, _, rest = setting.partition(":")
    count, _, how = rest.partition(":")
    if point not in POINTS:
        raise ValueError("SMS_RELAY_SERVER_CRASH_AT: unknown point %r (one of %s)" % (point, ", ".join(POINTS)))
    if how not in ("", "stop"):
        raise ValueError("SMS_RELAY_SERVER_CRASH_AT: %r is not \"stop\"" % how)
    return point, int(count or 1), signal.SIGSTOP if how == "stop" else signal.SIGKILL


_TARGET = _target()


def reach(point: str) -> None:
    """Marks that the process reached ``point``; kills it there when the test asked for it."""
    if _TARGET is None or _TARGET[0] != point:
        return
    with _lock:
        _counts[point] = _counts.get(point, 0) + 1
        if _counts[point] == _TARGET[1]:
            if _TARGET[2] == signal.SIGSTOP:
                # Sent to this thread, so that it is this thread that stops before it goes on: a stop sent
                # to the process stops the caller only at its next system call (past the point).
                signal.pthread_kill(threading.get_ident(), signal.SIGSTOP)
            else:
                os.kill(os.getpid(), _TARGET[2])
