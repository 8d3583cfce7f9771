"""Escalating chains on the real relay and simulated modems (not a test; prints figures).

    /usr/bin/python3 bench/bench_escalation.py [--chains 20] [--acks 20] [--calls 10]

- Step timers: ``--chains`` chains of three text steps 10 s apart, started over five seconds, the relay
  killed with kill -9 and started again three times while they run; each step's measured start (its page
  in the store) against its due time (the chain's start + the waits before it). Target: worst error <= 5 s.
- ACK -> chain stopped and silence created: ``--acks`` chains, each acknowledged by a reply to its first
  step through the simulator; from the reply's delivery to the chain stopped in the store and the silence
  listed by a real Alertmanager (Debian's prometheus-alertmanager). Target: p99 <= 5 s.
- A call's step begins -> ATD at an idle modem: ``--calls`` chains whose first step calls (the line busy,
  so each call ends at once); from the step's page in the store to the simulator taking ATD. Target:
  median <= 2 s.
"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay", "alerting"))

from alertmanager_support import Alertmanager  # noqa: E402
from escalation_support import ALICE, BOB, CAROL, chains, config, pages, payload, received  # noqa: E402
from relay_processes import Service, SimProcess, wait_for  # noqa: E402

WAIT = 10


def relay_with(folder, sims, steps, url=None, extra=""):
    text = config(url, {"oncall": steps}, extra).replace('tokens_file = "tokens"', "")
    return Service(folder, [sim.link for sim in sims], text).start()


def notify(relay, name):
    status, body = relay.call("POST", "/v1/alertmanager", payload("oncall", name))
    assert status == 201, (status, body)
    return int(body["id"])


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def step_timers(count):
    folder = tempfile.mkdtemp(prefix="bench-escalation-timers-")
    sim = SimProcess(folder, "modem")
    steps = [{"text": [ALICE], "wait_seconds": WAIT}, {"text": [BOB], "wait_seconds": WAIT},
             {"text": [CAROL], "wait_seconds": WAIT}]
    relay = relay_with(folder, [sim], steps)
    try:
        for n in range(count):
            notify(relay, "Timer%d" % n)
            time.sleep(5.0 / count)
        for pause in (4, 7, 9):
            time.sleep(pause * random.uniform(0.8, 1.2))
            relay.kill9()
            relay.start()
        wait_for(lambda: all(c["state"] == "exhausted" for c in chains(relay).values())
                 and len(chains(relay)) == count, 4 * WAIT + 30, "every chain run out", every=0.5)
        errors = []
        for chain in chains(relay).values():
            for page in pages(relay, chain["notification_id"]):
                errors.append(page["paged_at"] - (chain["started_at"] + page["step"] * WAIT))
        twice = sum(1 for chain in chains(relay).values()
                    if len(pages(relay, chain["notification_id"])) != len(steps))
        print("step timers: %d steps of %d chains, 3 kills: error median %.3f s, worst %.3f s (earliest %.3f s); "
              "chains paged other than once a step: %d" % (len(errors), count, statistics.median(errors),
                                                          max(errors), min(errors), twice))
    finally:
        relay.stop()
        sim.stop()


def ack_to_silence(count):
    folder = tempfile.mkdtemp(prefix="bench-escalation-acks-")
    sim = SimProcess(folder, "modem", control=True, imsi="262011234567890")
    alertmanager = Alertmanager(os.path.join(folder, "am")).start()
    relay = relay_with(folder, [sim], [{"text": [ALICE], "wait_seconds": 60}], url=alertmanager.url)
    times = []
    try:
        for n in range(count):
            name = "Ack%d" % n
            notification = notify(relay, name)
            wait_for(lambda: [t for _, t in received(sim, "FIRING #%d " % notification)], 10, "the first step")
            began = time.monotonic()
            sim.deliver(**{"from": ALICE, "text": "ACK #%d" % notification})
            wait_for(lambda: chains(relay)[name]["state"] == "acked" and any(
                silence["matchers"][0]["value"] == name for silence in alertmanager.silences()), 20,
                "the chain stopped and its silence", every=0.01)
            times.append(time.monotonic() - began)
        print("ACK -> chain stopped and silence in Alertmanager: %d ACKs, median %.3f s, p99 %.3f s, worst %.3f s"
              % (count, statistics.median(times), percentile(times, 0.99), max(times)))
    finally:
        relay.stop()
        alertmanager.stop()
        sim.stop()


def call_to_atd(count):
    folder = tempfile.mkdtemp(prefix="bench-escalation-calls-")
    sim = SimProcess(folder, "modem", voice="busy")
    relay = relay_with(folder, [sim], [{"call": [ALICE], "wait_seconds": 60}], extra="ring_seconds = 5")
    delays = []
    try:
        time.sleep(2)   # the modem idle
        for n in range(count):
            notification = notify(relay, "Call%d" % n)
            wait_for(lambda: len(sim.entries("call")) == n + 1, 10, "the call dialed")
            [page] = pages(relay, notification)
            delays.append(sim.entries("call")[n]["dialed"] - page["paged_at"])
            time.sleep(random.uniform(0.5, 1.5))
        print("call step begins -> ATD at an idle modem: %d calls, median %.3f s, worst %.3f s"
              % (count, statistics.median(delays), max(delays)))
    finally:
        relay.stop()
        sim.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chains", type=int, default=20)
    parser.add_argument("--acks", type=int, default=20)
    parser.add_argument("--calls", type=int, default=10)
    args = parser.parse_args()
    call_to_atd(args.calls)
    ack_to_silence(args.acks)
    step_timers(args.chains)


if __name__ == "__main__":
    main()
