"""The relay's shared queue when its PostgreSQL primary dies (not a test; prints figures).

    /usr/bin/python3 bench/bench_relay_failover.py [--rounds 5] [--hosts 2]

Each round: a primary and its synchronous streaming standby (tests/relay/postgres_cluster.py, fsync on),
relay hosts on libpq's multi-host URL (target_session_attrs=read-write), each asked POST /v1/messages
every 20 ms by a client of its own. The primary is killed (pg_ctl stop -m immediate) and the standby
promoted (pg_ctl promote -w) at once or ``--promote-after`` seconds later, as a failover manager would
once it has seen the primary gone. Per host: the seconds from the kill to its first 201 again (target:
at most 10 s plus the time the standby takes to be promoted), and from the start of the promotion to it.
Median and worst over the rounds.
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "relay"), os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]

from many_hosts import NUMBER, Host  # noqa: E402
from postgres_cluster import Cluster  # noqa: E402

EVERY = 0.02


def one_round(work, number, hosts, promote_after):
    primary = Cluster(durable=True).start()
    standby = None
    group = []
    stop = threading.Event()
    try:
        standby = primary.standby()
        name = primary.new_database().rsplit("/", 1)[1]
        url = primary.multi_host_url(standby, name)
        group = [Host(work, "r%d-%s" % (number, chr(ord("a") + n)), url, primary.environment(), modems=1,
                      lease_seconds=3).start() for n in range(hosts)]
        first_201 = {}  # host -> monotonic time of its first 201 after the kill
        killed = []

        def post(host):
            k = 0
            while not stop.is_set():
                status, _ = host.relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "b %d" % k}, timeout=10)
                if status == 201 and killed and host.name not in first_201:
                    first_201[host.name] = time.monotonic()
                k += 1
                time.sleep(EVERY)

        clients = [threading.Thread(target=post, args=(host,)) for host in group]
        for thread in clients:
            thread.start()
        time.sleep(1.0)
        primary.kill_server()
        killed.append(time.monotonic())
        time.sleep(promote_after)
        promoting = time.monotonic()
        promotion = standby.promote()
        deadline = time.monotonic() + 60
        while len(first_201) < len(group) and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        for thread in clients:
            thread.join()
        return [(first_201[h.name] - killed[0], first_201[h.name] - promoting) for h in group if h.name in first_201], \
            promotion, len(group) - len(first_201)
    finally:
        stop.set()
        for host in group:
            host.stop()
        primary.stop()
        if standby is not None:
            standby.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hosts", type=int, default=2)
    parser.add_argument("--promote-after", type=float, default=0.0)
    options = parser.parse_args()
    since_kill, since_promotion, promotions, missing = [], [], [], 0
    with tempfile.TemporaryDirectory(prefix="bench-failover-") as work:
        for number in range(options.rounds):
            figures, promotion, lost = one_round(work, number, options.hosts, options.promote_after)
            promotions.append(promotion)
            missing += lost
            since_kill += [k for k, _ in figures]
            since_promotion += [p for _, p in figures]
            print("round %d: promotion %.2f s; first 201 after the kill %s s" % (
                number + 1, promotion, ", ".join("%.2f" % k for k, _ in figures)), flush=True)
    print("primary killed -> first 201 again, per host (%d hosts x %d rounds, promoted %.1f s after the kill): "
          "median %.2f s, worst %.2f s" % (options.hosts, options.rounds, options.promote_after,
                                           statistics.median(since_kill), max(since_kill)))
    print("  promotion started -> first 201: median %.2f s, worst %.2f s (pg_ctl promote -w itself: median %.2f s)" % (
        statistics.median(since_promotion), max(since_promotion), statistics.median(promotions)))
    if missing:
        print("  hosts that never answered 201 again within 60 s: %d" % missing)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
