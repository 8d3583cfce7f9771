"""What a scrape of /metrics costs (not a test; prints figures): the relay's collector read from the store
and written in Prometheus' text format, on an empty store and on one holding N finished messages
(default 1,000,000), each with the same few queued messages and one modem; the status page's JSON too.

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
sys.path[:0] = [HERE, os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]

from prometheus_client import generate_latest  # noqa: E402

from bench_relay_growth import FILL, FILL_PARTS  # noqa: E402
from sms_relay_server import metrics, status_page  # noqa: E402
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=500)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="relay-metrics-") as folder:
        big = open_store(os.path.join(folder, "big"))
        started = time.perf_counter()
        with big.db.transaction():
            big.db.execute(FILL, {"count": args.messages, "start": time.time() - args.messages * 0.01 - 86400})
            big.db.execute(FILL_PARTS)
        big.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        filled = time.perf_counter() - started
        empty = open_store(os.path.join(folder, "empty"))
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
    (empty_metrics, empty_status), (big_metrics, big_status) = (
        [min(times) for times in zip(*results[name])] for name in ("empty", "big"))
    print("store of %d finished messages filled in %.1f s" % (args.messages, filled))
    print("%-28s %12s %12s %8s" % ("median of %d" % args.runs, "empty store", "%d msgs" % args.messages, "ratio"))
    for what, small, large in (("GET /metrics (collect+text)", empty_metrics, big_metrics),
                               ("GET /v1/status (JSON)", empty_status, big_status)):
        print("%-28s %9.3f ms %9.3f ms %7.2fx" % (what, small * 1e3, large * 1e3, large / small))


if __name__ == "__main__":
    main()
