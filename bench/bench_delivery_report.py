"""Delivery reports: time from the simulated modem writing a status report to
sendSms(..., waitForDeliveryReport=True) returning (not a test; prints figures).

    /usr/bin/python3 bench/bench_delivery_report.py [--runs N]

For each route a modem may use (routed: "+CDS" with the PDU; stored: "+CDSI",
then AT+CPMS / AT+CMGR / AT+CMGD), one connected modem sends N messages, each
answered by a report 0.1 s after the network accepted it. The moment the
simulator wrote the report is taken from its record (its monotonic clock, the
same process). Target: at most 60 ms (one read slice plus parsing)."""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "drivers", "gsmmodem"), os.path.join(ROOT, "tools")]

from gsmmodem.modem import GsmModem, SentSms  # noqa: E402
from modemsim import SimulatedModem  # noqa: E402

TARGET_MS = 60.0


def latencies(route, runs):
    samples = []
    with SimulatedModem(report_routes=route, report_delay=0.1) as sim:
        modem = GsmModem(sim.port)
        modem.connect()
        try:
            modem.waitForNetworkCoverage(5)
            for _ in range(runs):
                sent = modem.sendSms("+4915112345678", "bench", waitForDeliveryReport=True, deliveryTimeout=5)
                returned = time.monotonic()
                assert sent.status == SentSms.DELIVERED, sent
                samples.append(returned - sim.reports[-1]["emitted"])
        finally:
            modem.close()
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    runs = parser.parse_args().runs
    print("report written -> sendSms returns, %d runs each (target <= %.0f ms)" % (runs, TARGET_MS))
    for route in ("routed", "stored"):
        samples = [seconds * 1000 for seconds in latencies(route, runs)]
        median, worst = statistics.median(samples), max(samples)
        verdict = "ok" if median <= TARGET_MS else "OVER TARGET"
        print("  %-7s median %6.2f ms   max %6.2f ms   %s" % (route, median, worst, verdict))


if __name__ == "__main__":
    main()
