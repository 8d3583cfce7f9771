"""The relay's store as it grows (not a test; prints figures): the cost of accepting a message and of a
worker taking the next one, on an empty store and on one holding N messages (default 1,000,000), most of
them finished; and the state directory's size per finished message.

    /usr/bin/python3 bench/bench_relay_growth.py [--messages N] [--runs R]

Each accept and take is a durable transaction (WAL, synchronous=FULL), as in the service. The big store is
filled in bulk with SQL (parts included) rather than through accept(), which would take hours of fsyncs.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]

from sms_relay_server.models import NewMessage  # noqa: E402
from sms_relay_server.store import open_store  # noqa: E402
from sms_relay_server.sending.worker import plan_parts  # noqa: E402

FILL = """
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :count)
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at, attempts, modem, finished_at)
SELECT '+49151' || (10000000 + i), 'disk full on db' || (i % 97), i % 3 = 0,
       CASE WHEN i % 50 = 0 THEN 'failed' WHEN i % 3 = 0 THEN 'delivered' ELSE 'sent' END,
       :start + i * 0.01, :start + i * 0.01 + 86400, :start + i * 0.01, 1, '356938035643809', :start + i * 0.01 + 2
FROM n
"""
FILL_PARTS = """
INSERT INTO parts (message_id, idx, state, reference, modem, submitted_at, accepted_at, report_status,
                   report_outcome, reported_at)
SELECT id, 0, CASE state WHEN 'delivered' THEN 'delivered' WHEN 'failed' THEN 'failed' ELSE 'accepted' END,
       id % 256, modem, created_at + 0.1, created_at + 0.2,
       CASE WHEN report THEN 0 END, CASE WHEN report THEN 'delivered' END, CASE WHEN report THEN created_at + 2 END
FROM messages
"""


def fill(store, count):
    """Fills the store with ``count`` finished messages and their parts, in bulk; the seconds it took."""
    started = time.perf_counter()
    with store.db.transaction():
        store.db.execute(FILL, {"count": count, "start": time.time() - count * 0.01 - 86400})
        store.db.execute(FILL_PARTS)
    store.db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return time.perf_counter() - started


def one_round(store, n):
    """Seconds of one accept, and of one take (claim_next); the message is then finished as a worker would."""
    item = NewMessage("+4915112345678", "bench %d" % n, False, time.time() + 3600)
    started = time.perf_counter()
    message, _ = store.accept(item)
    accepted = time.perf_counter()
    claim = store.claim_next("356938035643809", plan_parts)
    taken = time.perf_counter()
    assert claim is not None and claim.message.id == message.id
    store.part_submitting(message.id, 0, "356938035643809")
    store.part_accepted(message.id, 0, n % 256, last=True)
    return accepted - started, taken - accepted


def folder_size(path):
    return sum(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="relay-growth-") as folder:
        state = os.path.join(folder, "big")
        big = open_store(state)
        filled = fill(big, args.messages)
        size = folder_size(state)
        os.sync()  # the fill's pages on disk now, not during the measured flushes
        empty = open_store(os.path.join(folder, "empty"))
        # Rounds alternate between the two stores, so that both meet the same disk and the same neighbours.
        rounds = {"empty": [], "big": []}
        for n in range(args.runs):
            rounds["empty"].append(one_round(empty, n))
            rounds["big"].append(one_round(big, n))
        empty.close()
        big.close()
    (empty_accept, empty_take), (big_accept, big_take) = (
        [statistics.median(times) for times in zip(*rounds[name])] for name in ("empty", "big"))

    print("store of %d finished messages filled in %.1f s" % (args.messages, filled))
    print("%-28s %12s %12s %8s" % ("median of %d" % args.runs, "empty store", "%d msgs" % args.messages, "ratio"))
    for name, small, large in (("accept (durable)", empty_accept, big_accept), ("take next", empty_take, big_take)):
        print("%-28s %9.3f ms %9.3f ms %7.2fx" % (name, small * 1e3, large * 1e3, large / small))
    print("state directory: %.1f MB, %.0f bytes per finished message (one part each)"
          % (size / 1e6, size / args.messages))


if __name__ == "__main__":
    main()
