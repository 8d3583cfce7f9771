"""One failure of a modem met by the real relay process on a simulated modem, from its start while messages
are queued to the first message the modem sends again: what the table of tests/relay/sending/test_recovery.py
and bench/bench_relay_recovery.py share."""

from __future__ import annotations

import os
import re
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

from relay_processes import QUICK_CONFIG, Service, SimProcess, wait_for

IMEI = "356938035643809"
OTHER_IMEI = "356938035643817"

# Short rests and rungs, so that a row takes seconds: the profile of every simulated modem is overridden
# by its port's pattern, as a site would for a modem of its own.
CONFIG = QUICK_CONFIG + """unable = %(unable)s
[modem_profiles."%(folder)s/*"]
radio_pause = 0.1
reset_settle = 10
reset_quiet = 0.2
%(profile)s
"""


@dataclass
class Failure:
    """A row: the simulator's failures begun (in order) while messages wait; when and how it ends."""

    name: str
    faults: list                    # [(fault, options)]
    step: Optional[str]             # the step that mends it, in the log and the metrics (None: no step needed)
    down: bool                      # /healthz must say 503 while it lasts
    mend: Optional[str] = None      # the failure mended by the test ...
    mend_on: Optional[str] = None   # ... once the log has this event (None: at once after the messages), which
                                    # a failure that a step mends waits for too
    mend_after: float = 0.0         # ... or this long after the failure began
    profile: str = ""               # more lines of the profile override
    scenario: str = "ok"
    options: dict = field(default_factory=dict)
    link: str = "ttyGSM0"
    pattern: bool = False           # name the modem by a pattern of its folder, not by its link
    others: int = 0                 # healthy modems beside it
    config: str = ""                # more tables of the relay's configuration
    detail: Optional[str] = None    # words /healthz's detail must say meanwhile (its status 200)
    at_modem: bool = False          # the failure begins while a body is at the modem, awaiting the network
    messages: int = 4               # queued as it begins (0: it begins on an idle modem; one is sent after)


class HealthWatch(threading.Thread):
    """/healthz and the status page's JSON (/v1/status) asked every 50 ms: (unix time, status) of every
    answer, the details said, and every state the failing modem was shown in."""

    def __init__(self, relay):
        super().__init__(daemon=True)
        self.relay, self.seen, self.details, self.done = relay, [], [], threading.Event()
        self.states = set()

    def run(self):
        while not self.done.is_set():
            status, body = self.relay.call("GET", "/healthz", timeout=2)
            self.seen.append((time.time(), status))
            if body and body.get("detail"):
                self.details.append(" ".join(body["detail"]))
            _, page = self.relay.call("GET", "/v1/status", timeout=2)
            for modem in (page or {}).get("modems", []):
                if modem["id"] == IMEI:
                    self.states.add(modem["state"])
            self.done.wait(0.05)

    def first(self, status, since=0.0):
        return next((at for at, seen in self.seen if seen == status and at >= since), None)


def log_events(relay, event):
    """The log's lines of ``event``: their text after the event's name."""
    return [line.split(" %s " % event, 1)[1] for line in relay.logged().splitlines() if " %s " % event in line]


def recovered_count(relay, modem, step):
    """sms_relay_modem_recoveries_total of ``modem`` and ``step`` as /metrics says it (0 when absent)."""
    match = re.search(r'sms_relay_modem_recoveries_total\{modem="%s",step="%s"\} ([0-9.e+]+)' % (re.escape(modem), step),
                      metrics_text(relay))
    return float(match.group(1)) if match else 0.0


def logged_at(line):
    """The unix time a log line starts with (``2026-01-05T14:03:27.512Z``), None for another line."""
    import calendar

    stamp = line.split(" ", 1)[0]
    try:
        whole, millis = stamp.rstrip("Z").split(".")
        return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(millis) / 1000.0
    except ValueError:
        return None


def metrics_text(relay):
    import urllib.request

    with urllib.request.urlopen(relay.url + "/metrics", timeout=5) as answer:
        return answer.read().decode()


class Run:
    """A row started: the simulated modem(s), the relay on them, one message sent before the failure."""

    def __init__(self, folder, row: Failure, unable_rest: float = 2.0):
        self.row = row
        self.sim = SimProcess(folder, row.link, row.scenario, control=True, imei=IMEI, **row.options)
        self.others = [SimProcess(folder, "ttyOK%d" % n, imei=OTHER_IMEI[:-1] + str(n)) for n in range(row.others)]
        named = [os.path.join(folder, "ttyGSM*") if row.pattern else self.sim.link] + [s.link for s in self.others]
        self.relay = Service(folder, named, CONFIG % {"folder": folder, "profile": row.profile, "unable": unable_rest}
                             + row.config)
        self.ids = []  # type: list
        self.began = None  # type: Optional[float]
        self.ended = None  # type: Optional[float]

    def start(self):
        self.relay.start(wait=self.row.scenario != "held")
        if self.row.scenario == "held":
            self.relay.wait_answering()
        self.pid = self.relay.process.pid
        self.health = HealthWatch(self.relay)
        self.health.start()
        if self.row.scenario != "held":
            warm = self.relay.submit("+491510000099", "before")
            self.relay.wait_for_state(warm["id"], "sent")
        return self

    def fail(self):
        """The failure begins, then the row's messages to different recipients are queued at once."""
        count = self.row.messages
        if self.row.at_modem:
            self.ids += [self.relay.submit("+4915100000%02d" % n, "%s %d" % (self.row.name, n))["id"]
                         for n in range(count)]
            wait_for(lambda: sum(command.startswith("AT+CMGS") for command in self.sim.entries("command")) >= 2,
                     10, "a body at the modem")
        self.began = time.time()
        for fault, options in self.row.faults:
            self.sim.fault(fault, **options)
        if not self.row.at_modem:
            self.ids += [self.relay.submit("+4915100000%02d" % n, "%s %d" % (self.row.name, n))["id"]
                         for n in range(count)]

    def end(self):
        """Ends the failure the row's way; the moment it ended (for a failure a rung mends: its start)."""
        row = self.row
        if row.mend_on is not None:
            wait_for(lambda: log_events(self.relay, row.mend_on), 30, "%s in the log" % row.mend_on, every=0.1)
        if row.mend is None:
            self.ended = self.began
        else:
            time.sleep(max(0.0, self.began + row.mend_after - time.time()))
            self.sim.mend(row.mend)
            self.ended = time.time()
        if not self.ids:
            self.ids.append(self.relay.submit("+491510000098", "%s after" % row.name)["id"])

    def settled(self, timeout=60):
        """Waits for every message to be sent (or in doubt: a body that reached the modem unanswered)."""
        return [self.relay.wait_for_state(message_id, ("sent", "unknown", "failed", "expired"), timeout)
                for message_id in self.ids]

    def first_accepted_after(self, since):
        """Seconds from ``since`` (unix time) to the first part the failing modem's network accepted after it,
        as the relay's log tells (None: none yet)."""
        for line in self.relay.logged().splitlines():
            if " part-accepted " in line and "modem=%s" % IMEI in line:
                at = logged_at(line)
                if at is not None and at >= since:
                    return at - since
        return None

    def stop(self):
        self.health.done.set()
        self.relay.stop()
        for sim in [self.sim] + self.others:
            sim.stop()
