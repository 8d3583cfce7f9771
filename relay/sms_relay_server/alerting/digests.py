"""Held texts become one digest per number, as soon as the number's budget has room for it (and the
quiet hours that held some are over):

    DIGEST 37 firing (5 critical): DiskFull db1, NodeDown web2, ... +30 more; 3 resolved. ACK ALL silences them

It names the groups still firing, the critical ones first, as many as fit ``max_parts`` (and the
budget's parts), and always keeps the counts: a cut drops names, never the number of the rest. A group
whose RESOLVED came while it was held counts as resolved and is not named. Held texts that all resolved
before their FIRING was texted are settled without a text; a held RESOLVED of a FIRING that was texted
makes a digest of its own ("DIGEST 0 firing; 1 resolved"). The store folds the held texts and queues
the digest in one transaction, so a digest is sent once across hosts and restarts (store/notice_store.py)."""

from __future__ import annotations

import json
import threading
import time
from typing import Any, Callable, Optional

from ..sms_text import parts_needed
from ..store.errors import Conflict
from .notice_settings import Budget, QuietHours
from .texts import fit, one_line

# How often the held texts are looked at (seconds): a digest goes out within this of the budget's room.
LOOK_EVERY = 1.0
AFTER_FAILURE = 5.0


def group_name(row: dict[str, Any]) -> str:
    """A group as a person reads it: its alertname and the values of its other group labels (else the
    first alert's instance): ``DiskFull db1``."""
    labels = json.loads(row["group_labels"] or "{}")
    names = json.loads(row["alert_names"] or "[]")
    name = labels.get("alertname") or (names[0] if names else "") or "Alert"
    rest = [value for key, value in sorted(labels.items()) if key != "alertname" and value]
    if not rest:
        alerts = json.loads(row["alert_labels"] or "[]")
        instance = alerts[0].get("instance") if alerts else None
        rest = [instance] if instance else []
    return one_line(" ".join([name] + rest))


def digest_groups(rows: list[dict[str, Any]]) -> tuple[list[str], int, int, bool]:
    """From a number's held texts (oldest first): the names of the groups firing, critical first, how
    many of them are critical, how many groups resolved while held, and whether one of those resolved
    a FIRING the number was texted (its RESOLVED alone was held: news worth a digest)."""
    latest: dict[tuple[str, str], dict[str, Any]] = {}
    critical: set[tuple[str, str]] = set()
    held_firing: set[tuple[str, str]] = set()
    for row in rows:
        group = (row["receiver"], row["group_key"])
        latest[group] = row
        if row["status"] == "firing":
            held_firing.add(group)
            if row["critical"]:
                critical.add(group)
    firing = [group for group, row in latest.items() if row["status"] == "firing"]
    resolved = [group for group in latest if group not in firing]
    ordered = [g for g in firing if g in critical] + [g for g in firing if g not in critical]
    return ([group_name(latest[g]) for g in ordered], sum(1 for g in firing if g in critical), len(resolved),
            any(g not in held_firing for g in resolved))


def digest_text(names: list[str], critical: int, resolved: int, max_parts: int, ack_all: bool,
                news: bool = False) -> Optional[str]:
    """The digest's text within ``max_parts``, naming as many groups as fit; None when none is firing
    and no resolution is ``news`` (every group resolved before its FIRING was ever texted)."""
    if not names and not news:
        return None
    ack_all = ack_all and bool(names)

    def text(named: int) -> str:
        head = "DIGEST %d firing" % len(names) + (" (%d critical)" % critical if critical else "")
        body = ", ".join(names[:named])
        rest = len(names) - named
        tail = ("%s+%d more" % (", ... " if named else " ", rest)) if rest else ""
        words = head + (": " + body if named else ":" if rest else "") + tail
        words += "; %d resolved" % resolved if resolved else ""
        return words + (". ACK ALL silences them" if ack_all else "")

    low, high = 0, len(names)      # the most names that fit
    while low < high:
        middle = (low + high + 1) // 2
        if parts_needed(text(middle)) <= max_parts:
            low = middle
        else:
            high = middle - 1
    return fit(text(low), max_parts)


class Digester(threading.Thread):
    """Looks at the held texts every LOOK_EVERY seconds and sends each number's digest when it may."""

    def __init__(self, store: Any, budget: Optional[Budget], quiet_hours: dict[str, QuietHours], max_parts: int,
                 ack_all: bool, expiry: float, wake: Callable[[], None], log: Any) -> None:
        super().__init__(name="digests", daemon=True)
        self.store, self.budget, self.quiet_hours = store, budget, quiet_hours
        self.max_parts = max_parts if budget is None else max(1, min(max_parts, budget.parts))
        self.ack_all, self.expiry, self.wake, self.log = ack_all, expiry, wake, log
        self._stopped = threading.Event()

    def run(self) -> None:
        while not self._stopped.is_set():
            try:
                self.look()
                wait = LOOK_EVERY
            except Exception as error:  # noqa: BLE001 - the database's trouble shows in healthz; try again
                self.log.event("warning", "digest-failed", error="%s: %s" % (type(error).__name__, error))
                wait = AFTER_FAILURE
            self._stopped.wait(wait)

    def look(self) -> None:
        now = time.time()
        quiet = {name for name, hours in self.quiet_hours.items() if hours.quiet_at(now)}
        for number, _ in dict(self.store.held_numbers()).items():
            rows = [row for row in self.store.held_texts(number) if row["quiet_receiver"] not in quiet]
            if rows:
                self.send(number, rows)

    def send(self, number: str, rows: list[dict[str, Any]]) -> None:
        names, critical, resolved, news = digest_groups(rows)
        text = digest_text(names, critical, resolved, self.max_parts, self.ack_all, news)
        budget = None if self.budget is None else (self.budget.parts, self.budget.window_seconds)
        try:
            made = self.store.send_digest(number, rows[0]["receiver"], [row["message_id"] for row in rows], text,
                                          budget, time.time() + self.expiry)
        except Conflict:   # another host's digest took them first
            return
        if made is None:
            return
        self.log.event("info", "digest" if made else "held-resolved", id=made or None, to=number,
                       texts=len(rows), firing=len(names), resolved=resolved)
        if made:
            self.wake()

    def stop(self) -> None:
        self._stopped.set()
