"""The watchdog's reaction time (not a test; prints figures).

    /usr/bin/python3 bench/bench_watchdog.py [--runs 5] [--timeout 10]

Each run starts the relay (a simulated modem, ``[watchdog] timeout_seconds`` = ``--timeout``), posts
one Watchdog notification as Alertmanager does, then none: the time from that last Watchdog to the
ALERTING DOWN text reaching the simulated network. Target: at most timeout_seconds + 5 s.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from budget_support import NUMBERS, notification, post_until_stored  # noqa: E402
from relay_processes import Service, SimProcess, wait_for  # noqa: E402


def one_run(timeout):
    config = ('[alertmanager.receivers]\noncall = ["%s"]\n[watchdog]\nreceiver = "oncall"\ntimeout_seconds = %g\n'
              % (NUMBERS[0], timeout))
    with tempfile.TemporaryDirectory(prefix="bench-watchdog-") as folder:
        sim = SimProcess(folder, "modem")
        relay = Service(folder, [sim.link], config).start()
        try:
            post_until_stored(relay, notification("Watchdog", instance=""))
            last = time.monotonic()
            wait_for(lambda: any(m["text"].startswith("ALERTING DOWN") for m in sim.entries("message")),
                     timeout + 30, "the DOWN text", every=0.05)
            return time.monotonic() - last
        finally:
            relay.stop()
            sim.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    took = [one_run(args.timeout) for _ in range(args.runs)]
    print("last Watchdog to the DOWN text, timeout %g s, %d runs: %s s; max %.2f s, median %.2f s (target <= %g s)"
          % (args.timeout, args.runs, ", ".join("%.2f" % t for t in took), max(took), statistics.median(took),
             args.timeout + 5))


if __name__ == "__main__":
    main()
