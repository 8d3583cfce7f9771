"""POST /v1/alertmanager under a pair of Alertmanagers' load (not a test; prints figures).

    /usr/bin/python3 bench/bench_alertmanager.py [--notifications 100] [--distinct 20] [--at-once 10] [--runs 3]

Starts `python3 -m sms_relay_server serve` on a fresh state directory (SQLite, synchronous=FULL) with a
modem port that is absent, so the figures are the intake's alone, and a receiver of two numbers. Each run
posts 100 notifications, 20 distinct and the rest repeats of them, shuffled so that repeats also arrive
at the same instant as their first, 10 at once. Every answer is a notification stored and fsynced (201)
or recognised as a repeat (200). Target: p99 answer at most 20 ms. Afterwards the store is read: each
distinct notification must be stored once, with one message per number.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from relay_processes import Service  # noqa: E402

NUMBERS = ["+4915112345678", "+4915187654321"]
CONFIG = '[alertmanager.receivers]\noncall = %s\n' % json.dumps(NUMBERS)


def notification(run, group):
    alerts = [{"status": "firing", "labels": {"alertname": "DiskFull", "instance": "db%d" % n},
               "annotations": {"summary": "Disk almost full on db%d" % n}, "startsAt": "2026-12-30T20:00:00Z",
               "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "http://prometheus:9090/graph",
               "fingerprint": "%04x%04x%04x" % (run, group, n)} for n in range(3)]
    return {"version": "4", "status": "firing", "receiver": "oncall",
            "groupKey": '{}:{alertname="DiskFull", run="%d", group="%d"}' % (run, group),
            "groupLabels": {"alertname": "DiskFull"}, "commonLabels": {"alertname": "DiskFull"},
            "commonAnnotations": {}, "externalURL": "http://alertmanager:9093", "truncatedAlerts": 0,
            "alerts": alerts}


_connections = threading.local()


def post(url, body):
    """(seconds to the answer, status, notification id), on this thread's kept-alive connection, as
    Alertmanager keeps its connections."""
    connection = getattr(_connections, "connection", None)
    if connection is None:
        connection = _connections.connection = http.client.HTTPConnection(urllib.parse.urlsplit(url).netloc, timeout=10)
    data = json.dumps(body).encode()
    started = time.perf_counter()
    connection.request("POST", "/v1/alertmanager", data, {"Content-Type": "application/json"})
    answer = connection.getresponse()
    status, answered = answer.status, json.loads(answer.read())
    return time.perf_counter() - started, status, answered["id"]


def one_run(relay, run, total, distinct, at_once):
    bodies = [notification(run, n % distinct) for n in range(total)]
    random.Random(run).shuffle(bodies)
    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        results = list(pool.map(lambda body: post(relay.url, body), bodies))
    seconds = sorted(took for took, _, _ in results)
    created = sum(1 for _, status, _ in results if status == 201)
    ids = {body["groupKey"]: set() for body in bodies}
    for body, (_, _, notification_id) in zip(bodies, results):
        ids[body["groupKey"]].add(notification_id)
    return seconds, created, all(len(found) == 1 for found in ids.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--notifications", type=int, default=100)
    parser.add_argument("--distinct", type=int, default=20)
    parser.add_argument("--at-once", type=int, default=10)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        relay = Service(folder, [os.path.join(folder, "absent-modem")], CONFIG)
        try:
            relay.start(wait=False)
            for _ in range(200):
                if relay.call("GET", "/healthz")[0] is not None:
                    break
                time.sleep(0.05)
            for run in range(options.runs):
                seconds, created, one_id_each = one_run(relay, run, options.notifications, options.distinct,
                                                        options.at_once)
                p99 = seconds[max(0, int(len(seconds) * 0.99) - 1)]
                print("run %d: %d notifications (%d distinct), %d at once: median %.1f ms, p99 %.1f ms, max %.1f ms;"
                      " %d answered 201, one notification id per distinct one: %s"
                      % (run + 1, options.notifications, options.distinct, options.at_once,
                         statistics.median(seconds) * 1000, p99 * 1000, seconds[-1] * 1000, created, one_id_each))
        finally:
            relay.stop()
        path = os.path.join(relay.state, "relay.sqlite3")
        with sqlite3.connect(path) as db:
            stored = db.execute("SELECT count(*) FROM notifications").fetchone()[0]
            keys = db.execute("SELECT count(DISTINCT group_key) FROM notifications").fetchone()[0]
            messages = db.execute("SELECT count(*) FROM messages").fetchone()[0]
            counters = dict(db.execute("SELECT name, value FROM counters").fetchall())
        expected = options.distinct * options.runs
        print("stored: %d notifications for %d distinct (%d group keys), %d messages (%d expected);"
              " counters received %d, deduplicated %d"
              % (stored, expected, keys, messages, expected * len(NUMBERS), counters.get("alertmanager_received", 0),
                 counters.get("alertmanager_deduplicated", 0)))
        return 0 if stored == keys == expected and messages == expected * len(NUMBERS) else 1


if __name__ == "__main__":
    sys.exit(main())
