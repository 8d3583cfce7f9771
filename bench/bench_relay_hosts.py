"""The relay on PostgreSQL, several hosts sharing one queue (not a test; prints figures).

    /usr/bin/python3 bench/bench_relay_hosts.py [--seconds 10] [--messages 1000000]
        [only: intake takeover killed wake store growth]

On a throwaway PostgreSQL 15 cluster it starts (fsync on, as in production; tests/relay/postgres_cluster.py):
- intake: three relay processes on the one database, 30 concurrent clients (three `wrk -c10 --latency`,
  one per relay) posting messages: accepts per second in all and the worst p99 (targets >= 1000/s,
  p99 <= 30 ms); afterwards the stored messages are counted, so an answered accept that was not
  stored would show.
- takeover: a host frozen (SIGSTOP, its database session still open) the moment its worker took a
  message; the seconds from its freezing to that message's body at the other host's modem: only its
  lease tells (target at most the lease + 2 s; lease 3 s here).
- killed: a host killed with `kill -9` while it holds a taken message, lease 30 s: the seconds from its
  death to that message's body at the other host's modem, median and worst of 10 (target <= 1 s: its
  database session ends with it, and the other host does not wait for the lease).
- wake: a message posted on host A (whose one modem is busy) to its body at host B's idle modem, median
  and p99 of 200 (target median <= 20 ms: B's listener hears A's NOTIFY at its commit, B's poll is 1 s).
- store: one message's whole round in the Store (accept, take, part submitting, part accepted: four
  durable transactions) on PostgreSQL and on SQLite, side by side.
- growth: the same round on PostgreSQL holding N finished messages against an empty one (at most 2x).
"""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "relay"), os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]

from many_hosts import NUMBER, Host  # noqa: E402
from postgres_cluster import Cluster  # noqa: E402
from relay_processes import Service, wait_for  # noqa: E402
from sms_relay_server.models import NewMessage  # noqa: E402
from sms_relay_server.store import open_shared_store, open_store  # noqa: E402

MODEM = "356938035643809"


def wrk(url, connections, seconds):
    return subprocess.Popen(
        ["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "--latency",
         "-s", os.path.join(ROOT, "bench", "relay_post.lua"), url + "/v1/messages"],
        stdout=subprocess.PIPE, text=True)


def p99_ms(output):
    found = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", output)
    return float(found.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[found.group(2)]


def intake(cluster, work, seconds):
    url = cluster.new_database()
    relays = []
    for n in range(3):
        folder = os.path.join(work, "intake-%d" % n)
        os.makedirs(folder)
        relays.append(Service(folder, [os.path.join(folder, "absent-modem")], database=url, env=cluster.environment()))
    try:
        for relay in relays:
            relay.start(wait=False).wait_answering()   # no modem: /healthz says 503, rightly
        runs = [wrk(relay.url, 10, seconds) for relay in relays]
        outputs = [run.communicate()[0] for run in runs]
        rate = sum(float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)) for out in outputs)
        worst = max(p99_ms(out) for out in outputs)
        total = sum(int(re.search(r"(\d+) requests in", out).group(1)) for out in outputs)
        refused = sum(int(re.search(r"refused (\d+)", out).group(1)) for out in outputs)
        stored = len(relays[0].messages())
    finally:
        for relay in relays:
            relay.stop()
    verdict = "ok" if rate >= 1000 and worst <= 30 else "OVER TARGET"
    print("intake, 3 hosts, 30 clients: %.0f durable accepts/s, worst p99 %.2f ms (target >= 1000/s, p99 <= 30 ms) %s"
          % (rate, worst, verdict))
    print("  stored %d messages for %d requests (%d refused)%s"
          % (stored, total, refused, "" if stored >= total - refused else "  FEWER STORED THAN ACCEPTED"))


def _holder_and_other(cluster, work, name, lease):
    """Host a frozen (SIGSTOP, its session open) holding a taken message "held", and host b started after
    it (b would take the message first otherwise); when a froze (monotonic)."""
    url = cluster.new_database()
    root = os.path.join(work, name)
    os.makedirs(root)
    dying = Host(root, "a", url, cluster.environment(), modems=1, lease_seconds=lease)
    other = Host(root, "b", url, cluster.environment(), modems=1, lease_seconds=lease)
    dying.start(crash_at="taken:1:stop")
    dying.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "held"})
    wait_for(lambda: _frozen(dying.relay.process.pid), 20, "the host frozen holding the message")
    frozen = time.monotonic()
    other.start()
    return dying, other, frozen


def _held_at(other, lease):
    wait_for(lambda: other.received().get("held"), lease + 30, "the message at the other host's modem", every=0.005)
    return time.monotonic()


def takeover(cluster, work, rounds=3, lease=3):
    times = []
    for n in range(rounds):
        dying, other, frozen = _holder_and_other(cluster, work, "takeover-%d" % n, lease)
        try:
            times.append(_held_at(other, lease) - frozen)
        finally:
            dying.stop()
            other.stop()
    verdict = "ok" if max(times) <= lease + 2 else "OVER TARGET"
    print("takeover, lease %d s: from a host's freezing to its taken message's body at another host: %s s, "
          "worst %.2f s (target <= %d s) %s" % (lease, ", ".join("%.2f" % t for t in times), max(times), lease + 2, verdict))


def _frozen(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def _bodies(host):
    return sum(len(sim.entries("body")) for sim in host.sims)


def killed(cluster, work, rounds=10, lease=30):
    times = []
    for n in range(rounds):
        dying, other, _ = _holder_and_other(cluster, work, "killed-%d" % n, lease)
        try:
            # The other's lease keeper judges by session once its own is 2 s old; the kill at any point
            # of its look every quarter of a second.
            time.sleep(2.5 + random.uniform(0, 0.25))
            dying.relay.kill9()
            died = time.monotonic()
            times.append(_held_at(other, lease) - died)
        finally:
            dying.stop()
            other.stop()
    worst = max(times)
    verdict = "ok" if statistics.median(times) <= 1 and worst <= 1 else "OVER TARGET"
    print("killed, lease %d s: from kill -9 of a host holding a message to its body at another host's modem: "
          "median %.3f s, worst %.3f s of %d (target <= 1 s) %s" % (lease, statistics.median(times), worst, rounds, verdict))


def wake(cluster, work, count=200):
    url = cluster.new_database()
    root = os.path.join(work, "wake")
    os.makedirs(root)
    busy = Host(root, "a", url, cluster.environment(), modems=1, scenario="slow-submit", delay=3600)
    idle = Host(root, "b", url, cluster.environment(), modems=1)
    waits = []
    try:
        busy.start()
        busy.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "keeps a busy"})
        wait_for(lambda: _bodies(busy), 20, "host a's modem busy")
        idle.start()
        for n in range(count + 10):
            before = _bodies(idle)
            started = time.monotonic()
            status, message = busy.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "for b %d" % n})
            assert status == 201, (status, message)
            while _bodies(idle) == before:
                time.sleep(0.0005)
            if n >= 10:  # the first ones warm the connections
                waits.append(time.monotonic() - started)
            idle.relay.wait_for_state(message["id"], "sent")
            time.sleep(0.02)   # b's worker idle again
    finally:
        busy.stop()
        idle.stop()
    waits.sort()
    median, p99 = statistics.median(waits), waits[int(len(waits) * 0.99) - 1]
    print("wake: POST on host A to the body at host B's idle modem: median %.1f ms, p99 %.1f ms of %d "
          "(target median <= 20 ms; B's poll alone: up to 1 s) %s"
          % (median * 1000, p99 * 1000, len(waits), "ok" if median <= 0.020 else "OVER TARGET"))


def one_round(store, n):
    """Seconds of one message's round through the Store, as a worker makes it."""
    started = time.perf_counter()
    message, _ = store.accept(NewMessage(NUMBER, "bench %d" % n, False, time.time() + 3600))
    claim = store.claim_next(MODEM)
    assert claim is not None and claim.message.id == message.id
    store.part_submitting(message.id, 0, MODEM)
    store.part_accepted(message.id, 0, n % 256, last=True)
    return time.perf_counter() - started


def median_round_ms(store, runs=300):
    for n in range(20):
        one_round(store, n)  # warm: connections, prepared statements
    return statistics.median(one_round(store, n) for n in range(runs)) * 1000


def side_by_side(cluster, work):
    shared = open_shared_store(cluster.new_database(), os.path.join(work, "store-pg"))
    local = open_store(os.path.join(work, "store-sqlite"))
    try:
        pg, sqlite = median_round_ms(shared), median_round_ms(local)
    finally:
        shared.close()
        local.close()
    print("store, one message's round (4 durable transactions), median: PostgreSQL %.2f ms, SQLite %.2f ms" % (pg, sqlite))


FILL = """
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at, attempts, modem, host,
                      written, finished_at)
SELECT '+49151' || (10000000 + i), 'disk full on db' || (i %% 97), (i %% 3 = 0)::int,
       CASE WHEN i %% 50 = 0 THEN 'failed' WHEN i %% 3 = 0 THEN 'delivered' ELSE 'sent' END,
       %(start)s + i * 0.01, %(start)s + i * 0.01 + 86400, %(start)s + i * 0.01, 1, '356938035643809', 'gone', 1,
       %(start)s + i * 0.01 + 2
FROM generate_series(1, %(count)s) AS i;
INSERT INTO parts (message_id, idx, state, reference, modem, submitted_at, accepted_at)
SELECT id, 0, CASE state WHEN 'delivered' THEN 'delivered' WHEN 'failed' THEN 'failed' ELSE 'accepted' END,
       id %% 256, modem, created_at + 0.1, created_at + 0.2
FROM messages;
ANALYZE;
"""


def growth(cluster, work, count):
    import psycopg

    empty = open_shared_store(cluster.new_database(), os.path.join(work, "growth-empty"))
    url = cluster.new_database()
    big = open_shared_store(url, os.path.join(work, "growth-big"))
    started = time.monotonic()
    with psycopg.connect(url, autocommit=True) as db:
        for statement in FILL.split(";"):
            if statement.strip():
                db.execute(statement, {"start": time.time() - 30 * 86400, "count": count})
    big.fold_counts()   # as the hosts' lease keepers do: the per-state changes of the fill into the totals
    filled = time.monotonic() - started
    try:
        small_ms, big_ms = median_round_ms(empty), median_round_ms(big)
    finally:
        empty.close()
        big.close()
    ratio = big_ms / small_ms
    print("growth: one message's round with %d finished messages %.2f ms, on an empty database %.2f ms: %.2fx "
          "(target <= 2x) %s  (filled in %.0f s)" % (count, big_ms, small_ms, ratio, "ok" if ratio <= 2 else "OVER TARGET", filled))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--messages", type=int, default=1000000)
    parts = ["intake", "takeover", "killed", "wake", "store", "growth"]
    # No choices= here: argparse checks the empty default of a nargs="*" against them, and refuses it.
    parser.add_argument("only", nargs="*", metavar="{%s}" % ",".join(parts))
    options = parser.parse_args()
    unknown = [name for name in options.only if name not in parts]
    if unknown:
        parser.error("unknown part %s (choose from %s)" % (unknown[0], ", ".join(parts)))
    chosen = options.only or parts
    work = tempfile.mkdtemp(prefix="bench-relay-hosts-")
    cluster = Cluster(durable=True).start()
    os.environ.update(cluster.environment())
    try:
        if "intake" in chosen:
            intake(cluster, work, options.seconds)
        if "takeover" in chosen:
            takeover(cluster, work)
        if "killed" in chosen:
            killed(cluster, work)
        if "wake" in chosen:
            wake(cluster, work)
        if "store" in chosen:
            side_by_side(cluster, work)
        if "growth" in chosen:
            growth(cluster, work, options.messages)
    finally:
        cluster.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
