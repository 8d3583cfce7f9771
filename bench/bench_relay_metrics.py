"""What a scrape of /metrics costs (not a test; prints figures): the relay's collector read from the store
and written in Prometheus' text format, on an empty store and on one holding N finished messages
(default 1,000,000), each with the same few queued messages and one modem; the status page's JSON too;
then GET /metrics over HTTP from the service as a process on each store.

    /usr/bin/python3 bench/bench_relay_metrics.py [--messages N] [--runs R]

The big store is filled in bulk with SQL as bench_relay_growth.py fills it (the triggers that keep the
counts per state run for each row, as they do in service).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem"),
                os.path.join(ROOT, "tests", "relay")]
import urllib.request  # noqa: E402

from prometheus_client import generate_latest  # noqa: E402

from bench_relay_growth import fill  # noqa: E402
from relay_processes import Service  # noqa: E402
from sms_relay_server.http import metrics, status_page  # noqa: E402
from sms_relay_server.models import ModemInfo, NewMessage  # noqa: E402
from sms_relay_server.store import open_store  # noqa: E402

QUEUED = 20


def prepare(store):
    for n in range(QUEUED):
        store.accept(NewMessage("+4915112345678", "queued %d" % n, False, time.time() + 3600))
    store.upsert_modem(ModemInfo("356938035643809", "/dev/ttyUSB2", "356938035643809", "ready", "home", 21,
                                 "ready", None, None))


def timed(call, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def over_http(folder, runs):
    """Median seconds of GET /metrics from the service running on the store in ``folder``/state."""
    relay = Service(folder, [os.path.join(folder, "absent-modem")]).start(wait=False).wait_answering()
    try:
        def scrape():
            with urllib.request.urlopen(relay.url + "/metrics", timeout=10) as answer:
                assert answer.status == 200 and b"sms_relay_messages" in answer.read()
        return timed(scrape, runs)
    finally:
        relay.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="relay-metrics-") as folder:
        big = open_store(os.path.join(folder, "big", "state"))
        filled = fill(big, args.messages)
        empty = open_store(os.path.join(folder, "empty", "state"))
        for store in (empty, big):
            prepare(store)
        assert sum(big.observations().states.values()) == args.messages + QUEUED
        registries = {name: metrics.registry(store, False) for name, store in (("empty", empty), ("big", big))}
        stores = {"empty": empty, "big": big}
        results = {}
        for name in ("empty", "big", "empty", "big"):  # each twice, alternating: the same disk and neighbours
            results.setdefault(name, []).append((
                timed(lambda: generate_latest(registries[name]), args.runs),
                timed(lambda: status_page._read_status(stores[name], None), args.runs),
            ))
        empty.close()
        big.close()
        http = {name: min(over_http(os.path.join(folder, name), args.runs) for _ in range(2)) for name in ("empty", "big")}
    (empty_metrics, empty_status), (big_metrics, big_status) = (
        [min(times) for times in zip(*results[name])] for name in ("empty", "big"))
    print("store of %d finished messages filled in %.1f s" % (args.messages, filled))
    print("%-28s %12s %12s %8s" % ("median of %d" % args.runs, "empty store", "%d msgs" % args.messages, "ratio"))
    for what, small, large in (("GET /metrics (collect+text)", empty_metrics, big_metrics),
                               ("GET /v1/status (JSON)", empty_status, big_status),
                               ("GET /metrics over HTTP", http["empty"], http["big"])):
        print("%-28s %9.3f ms %9.3f ms %7.2fx" % (what, small * 1e3, large * 1e3, large / small))


if __name__ == "__main__":
    main()
