"""A replayed alert storm against a number's budget (not a test; prints figures).

    /usr/bin/python3 bench/bench_budget_storm.py [--notifications 1000] [--seconds 60] [--parts 5] [--window 10]

A storm of 1,000 notifications in ten minutes to a receiver of three numbers, compressed in time: the
notifications spread evenly over ``--seconds`` (60: ten times faster), the budget's window shrunk to
match (``[budget] window_seconds`` 10, its floor). One group in 25 is critical. The relay sends through a
simulated modem. Figures: the most parts any number got in any span of the window (target: at most the
budget's parts), the share of distinct critical groups named in what each number got (target 100 %),
the intake's answer times for the notifications (target p99 at most 20 ms), and the digests sent.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from budget_support import NUMBERS, most_in_a_window, notification, parts_by_number, post_paced, settled  # noqa: E402
from relay_processes import Service, SimProcess  # noqa: E402


def storm(count):
    return [notification("Crit%03d" % n if n % 25 == 0 else "Load%04d" % n,
                         severity="critical" if n % 25 == 0 else "warning", instance="web%d" % (n % 11))
            for n in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--notifications", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--parts", type=int, default=5)
    parser.add_argument("--window", type=float, default=10.0)
    args = parser.parse_args()
    config = ('[alertmanager]\nmax_parts = 2\n[alertmanager.receivers]\noncall = ["%s", "%s", "%s"]\n'
              '[budget]\nparts = %d\nwindow_seconds = %g\n' % (*NUMBERS, args.parts, args.window))
    with tempfile.TemporaryDirectory(prefix="bench-budget-") as folder:
        sim = SimProcess(folder, "modem")
        relay = Service(folder, [sim.link], config).start()
        try:
            bodies = storm(args.notifications)
            started = time.monotonic()
            times = sorted(post_paced(relay, bodies, args.seconds))
            messages = settled(relay, args.seconds + 6 * args.window)
            took = time.monotonic() - started
            received = [(m["number"], m["text"]) for m in sim.entries("message")]
        finally:
            relay.stop()
            sim.stop()
    most = {number[-4:]: most_in_a_window(times_, args.window) for number, times_ in parts_by_number(messages).items()}
    critical = {b["groupLabels"]["alertname"] for b in bodies if b["commonLabels"]["severity"] == "critical"}
    named = []
    for number in NUMBERS:
        got = " ".join(text for to, text in received if to[-8:] == number[-8:])
        named.append(sum(1 for name in critical if name in got) / len(critical))
    digests = sum(1 for m in messages if m["text"].startswith("DIGEST") and m["state"] == "sent")
    direct = sum(1 for m in messages if m["text"].startswith(("FIRING", "RESOLVED")) and m["state"] == "sent")
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("notifications %d over %.0f s to %d numbers; budget %d parts per %g s; all settled after %.0f s"
          % (len(bodies), args.seconds, len(NUMBERS), args.parts, args.window, took))
    print("most parts in any %g s span, per number: %s (target <= %d)" % (args.window, most, args.parts))
    print("critical groups named, per number: %s (target 100 %%)" % ", ".join("%.0f %%" % (100 * n) for n in named))
    print("texts sent: %d on their own, %d digests; texts received %d, distinct %d"
          % (direct, digests, len(received), len(set(received))))
    print("intake: median %.1f ms, p99 %.1f ms, max %.1f ms (target p99 <= 20 ms)"
          % (1000 * statistics.median(times), 1000 * p99, 1000 * times[-1]))


if __name__ == "__main__":
    main()
