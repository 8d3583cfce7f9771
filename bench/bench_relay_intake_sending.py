"""The relay's intake while a modem sends flat out, beside the intake alone (not a test; prints figures).

    /usr/bin/python3 bench/bench_relay_intake_sending.py [--seconds 10] [--connections 20,50]

For each number of connections, two runs of `wrk -t2 -cN --latency` with POST /v1/messages (relay_post.lua),
each against a fresh service (SQLite, synchronous=FULL): one whose only modem port is absent, so only the
intake writes, and one with a simulated modem that answers at once, fed by the POSTs themselves, so its
worker takes, marks and settles messages as fast as it can while the intake commits. Prints p50, p99 and
the rate of each, and how many messages the modem sent meanwhile. Targets: while sending, p99 <= 50 ms and
at least half the rate of the intake alone. Afterwards the stored messages are counted, so an accept that
was answered but not stored would show."""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from relay_processes import Service, SimProcess, wait_for  # noqa: E402

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def milliseconds(output, percentile):
    found = re.search(r"%s%%\s+([\d.]+)(us|ms|s)\b" % percentile, output)
    return float(found.group(1)) * UNITS[found.group(2)]


def run(folder, connections, seconds, sending):
    """One wrk run against a fresh service; its figures."""
    sim = SimProcess(folder, "modem") if sending else None
    relay = Service(folder, [sim.link if sim else os.path.join(folder, "absent-modem")])
    try:
        relay.start(wait=False).wait_answering()   # without a modem /healthz says 503
        if sim:
            wait_for(lambda: relay.call("GET", "/healthz")[0] == 200, 20, "the modem ready")
        result = subprocess.run(
            ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency",
             "-s", os.path.join(ROOT, "bench", "relay_post.lua"), relay.url + "/v1/messages"],
            capture_output=True, text=True, check=True)
        output = result.stdout
        sent = len(sim.entries("message")) if sim else 0
        total = int(re.search(r"(\d+) requests in", output).group(1))
        refused = int(re.search(r"refused (\d+)", output).group(1))
        time.sleep(0.5)
        stored = len(relay.messages())
        return {
            "rate": float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)),
            "p50": milliseconds(output, 50), "p99": milliseconds(output, 99),
            "sent": sent, "seconds": seconds, "answered": total - refused, "refused": refused, "stored": stored,
        }
    finally:
        relay.stop()
        if sim:
            sim.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", default="20,50")
    options = parser.parse_args()
    failed = False
    print("%-12s %-22s %10s %10s %10s %14s" % ("connections", "run", "p50 ms", "p99 ms", "accepts/s", "modem sent/s"))
    for connections in [int(n) for n in options.connections.split(",")]:
        figures = {}
        for sending in (False, True):
            with tempfile.TemporaryDirectory(prefix="bench-intake-sending-") as folder:
                figures[sending] = found = run(folder, connections, options.seconds, sending)
            print("%-12d %-22s %10.2f %10.2f %10.0f %14.0f" % (
                connections, "a modem sending" if sending else "intake alone", found["p50"], found["p99"],
                found["rate"], found["sent"] / found["seconds"]))
            if found["stored"] < found["answered"]:
                print("FEWER STORED (%d) THAN ACCEPTED (%d)" % (found["stored"], found["answered"]))
                failed = True
        alone, sending = figures[False], figures[True]
        ok = sending["p99"] <= 50 and sending["rate"] >= alone["rate"] / 2
        print("%-12d while sending: p99 %.1f ms (target <= 50), rate %.0f%% of the intake alone (target >= 50%%) %s"
              % (connections, sending["p99"], 100 * sending["rate"] / alone["rate"], "ok" if ok else "OVER TARGET"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
