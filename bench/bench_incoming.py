"""Received messages: time from the simulated modem writing a message's indication
("+CMTI", or "+CMT" with the PDU) to GsmModem.pollIncoming returning it (not a test;
prints figures).

    /usr/bin/python3 bench/bench_incoming.py [--runs N]

For each route, one connected modem receives N messages, one at a time, each
confirmed (deleted, or acknowledged under AT+CSMS=1) before the next is delivered;
the stored route reads each with AT+CPMS / AT+CMGR on the way. A long message of
three parts is timed from its last part. The moment the simulator wrote the
indication is taken from its record (its monotonic clock, the same process).
Target: at most 60 ms (one read slice plus the read)."""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "drivers", "gsmmodem"), os.path.join(ROOT, "tools")]

from gsmmodem.modem import GsmModem  # noqa: E402
from modemsim import SimulatedModem  # noqa: E402

TARGET_MS = 60.0


def latencies(route, text, runs):
    samples = []
    with SimulatedModem(incoming_routes=route, csms=1) as sim:
        modem = GsmModem(sim.port)
        modem.connect()
        try:
            modem.pollIncoming(0)
            for run in range(runs):
                sim.deliver(**{"from": "+4915112345678", "text": "%s %d" % (text, run)})
                received = []
                while not received:
                    received = modem.pollIncoming(5)
                returned = time.monotonic()
                samples.append(returned - sim.incoming[-1]["emitted"])
                for sms in received:
                    modem.confirmIncoming(sms)
        finally:
            modem.close()
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    runs = parser.parse_args().runs
    print("indication written -> pollIncoming returns, %d runs each (target <= %.0f ms)" % (runs, TARGET_MS))
    for route in ("stored", "routed"):
        for label, text in (("1 part", "ACK"), ("3 parts", "x" * 400)):
            samples = [seconds * 1000 for seconds in latencies(route, text, runs)]
            median, worst = statistics.median(samples), max(samples)
            verdict = "ok" if median <= TARGET_MS else "OVER TARGET"
            print("  %-7s %-8s median %6.2f ms   max %6.2f ms   %s" % (route, label, median, worst, verdict))


if __name__ == "__main__":
    main()
