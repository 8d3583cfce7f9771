"""The relay's intake with a backlog of queued messages, beside an empty queue (not a test; prints figures).

    /usr/bin/python3 bench/bench_relay_backlog.py [--seconds 10] [--backlogs 0,50000,250000] [sqlite postgresql]

For each engine and each backlog: a fresh database gets that many queued messages by a direct bulk insert
(before the relay starts), then the relay starts with one simulated modem that sends (scenario slow-submit,
about 20 ms a part, so some 40 messages a second as a real modem would) and `wrk -t2 -c8 --latency` posts
messages (relay_post.lua) for --seconds. Prints p50 and p99 of the intake, the rate, and the modem's sends;
the target is p99 with 250,000 queued within 1.5x of the empty queue's. SQLite runs with synchronous=FULL as
the relay always does; PostgreSQL on a throwaway cluster with fsync on (tests/relay/postgres_cluster.py).
Neither engine is given statistics after the fill (no ANALYZE): a storm fills a queue faster than
autovacuum looks, and SQLite's relay never analyzes, so the planners see the backlog as they would.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "relay"), os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]

from relay_processes import Service, SimProcess, wait_for  # noqa: E402
from sms_relay_server.store import open_shared_store, open_store  # noqa: E402

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0}

FILL_SQLITE = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {count})
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at)
SELECT '+49151' || (10000000 + i), 'backlog ' || i, 0, 'queued', {now} + i * 0.0001, {now} + 86400, {now} + i * 0.0001
FROM n;
"""
FILL_POSTGRESQL = """
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at)
SELECT '+49151' || (10000000 + i), 'backlog ' || i, 0, 'queued', {now} + i * 0.0001, {now} + 86400, {now} + i * 0.0001
FROM generate_series(1, {count}) AS i;
"""


def milliseconds(output, percentile):
    found = re.search(r"%s%%\s+([\d.]+)(us|ms|s)\b" % percentile, output)
    return float(found.group(1)) * UNITS[found.group(2)]


def fill(store, count, engine):
    if not count:
        return
    sql = (FILL_SQLITE if engine == "sqlite" else FILL_POSTGRESQL).format(count=count, now=time.time() - 60)
    with store.db.transaction():
        store.db.script(sql)
    store.fold_counts()


def run(folder, engine, backlog, seconds, cluster):
    database = env = None
    if engine == "sqlite":
        store = open_store(os.path.join(folder, "state"))   # the folder the Service below uses
    else:
        database, env = cluster.new_database(), cluster.environment()
        store = open_shared_store(database, os.path.join(folder, "state"))
    started = time.monotonic()
    try:
        fill(store, backlog, engine)
    finally:
        store.close()
    filled = time.monotonic() - started
    sim = SimProcess(folder, "modem", scenario="slow-submit", delay=0.02)
    relay = Service(folder, [sim.link], database=database, env=env)
    try:
        relay.start(wait=False).wait_answering(60)
        wait_for(lambda: relay.call("GET", "/healthz")[0] == 200, 60, "the modem ready")
        time.sleep(1)
        before = len(sim.entries("message"))
        output = subprocess.run(
            ["wrk", "-t2", "-c8", "-d%ds" % seconds, "--latency",
             "-s", os.path.join(ROOT, "bench", "relay_post.lua"), relay.url + "/v1/messages"],
            capture_output=True, text=True, check=True).stdout
        sent = len(sim.entries("message")) - before
        return {
            "p50": milliseconds(output, 50), "p99": milliseconds(output, 99),
            "rate": float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1)),
            "refused": int(re.search(r"refused (\d+)", output).group(1)),
            "sent": sent / seconds, "filled": filled,
        }
    finally:
        relay.stop()
        sim.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--backlogs", default="0,50000,250000")
    parser.add_argument("engines", nargs="*", metavar="{sqlite,postgresql}")
    options = parser.parse_args()
    engines = options.engines or ["sqlite", "postgresql"]
    backlogs = [int(n) for n in options.backlogs.split(",")]
    cluster = None
    if "postgresql" in engines:
        from postgres_cluster import Cluster

        cluster = Cluster(durable=True).start()
        os.environ.update(cluster.environment())
    try:
        print("%-11s %9s %9s %9s %10s %9s %12s" % ("engine", "queued", "p50 ms", "p99 ms", "accepts/s", "refused",
                                                    "modem sent/s"))
        for engine in engines:
            figures = {}
            for backlog in backlogs:
                with tempfile.TemporaryDirectory(prefix="bench-backlog-") as folder:
                    figures[backlog] = found = run(folder, engine, backlog, options.seconds, cluster)
                print("%-11s %9d %9.2f %9.2f %10.0f %9d %12.1f" % (engine, backlog, found["p50"], found["p99"],
                                                                  found["rate"], found["refused"], found["sent"]),
                      flush=True)
            if 0 in figures:
                worst = max(backlogs)
                ratio = figures[worst]["p99"] / figures[0]["p99"]
                print("%-11s p99 with %d queued / empty: %.2fx (target <= 1.5x) %s"
                      % (engine, worst, ratio, "ok" if ratio <= 1.5 else "OVER TARGET"), flush=True)
    finally:
        if cluster is not None:
            cluster.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
