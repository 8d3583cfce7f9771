"""How fast the relay brings a failing modem back (not a test; prints figures), on the real relay process and
simulated modems, each failure as tests/relay/sending/test_recovery.py plays it:

  * per failure: seconds from its end (for a failure the relay's own step mends, such as wedged: from its
    start) to the first part the modem's network accepts again, the median of --runs;
  * per failure where the only modem cannot send: seconds from its start to /healthz answering 503;
  * on a healthy modem: a message's send time with the recovery's checks and without them (the ladder told
    of each message, the memory look, the port watch), in this process.

    /usr/bin/python3 bench/bench_relay_recovery.py [--runs 5] [--only wedged,hung]
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "drivers", "gsmmodem"), os.path.join(ROOT, "tools"), os.path.join(ROOT, "relay"),
                os.path.join(ROOT, "tests", "relay"), os.path.join(ROOT, "tests", "relay", "sending")]

from recovery_support import Run  # noqa: E402
from relay_processes import wait_for  # noqa: E402
from test_recovery import ROWS  # noqa: E402


def one_run(row):
    """(seconds from the end to the first accepted part, seconds from the start to 503 or None)."""
    with tempfile.TemporaryDirectory(prefix="bench-recovery-") as folder:
        run = Run(folder, row).start()
        try:
            run.fail()
            run.end()
            # A message after the end too, for a failure that let the queue through while it lasted.
            run.relay.submit("+491510000999", "%s after" % row.name)
            back = wait_for(lambda: run.first_accepted_after(run.ended), 90, "%s: a part accepted again" % row.name,
                            every=0.1)
            down = run.health.first(503, since=run.began)
            return back, (None if down is None else down - run.began)
        finally:
            run.stop()


def send_times(count, checks):
    """Seconds per message through one healthy simulated modem, in this process, with or without the checks."""
    import dataclasses

    from modemsim import SimulatedModem
    from sms_relay_server.models import NewMessage, RelaySettings
    from sms_relay_server.sending import memory_full, recovery, workers
    from sms_relay_server.store import open_store

    saved = (memory_full.look_at_memory, workers.Relay._watch, recovery.Ladder.accepted)
    if not checks:
        memory_full.look_at_memory = lambda worker: None
        workers.Relay._watch = lambda relay, seen: None
        recovery.Ladder.accepted = lambda ladder: None

    class Quiet:
        def event(self, *args, **fields):
            pass

    try:
        with SimulatedModem() as sim, tempfile.TemporaryDirectory() as state:
            store = open_store(state)
            relay = workers.Relay(store, [sim.port], dataclasses.replace(RelaySettings(), report_listen=False),
                                  None, Quiet())
            relay.start()
            wait_for(lambda: any(w.can_send for w in relay.workers), 10, "the modem ready")
            times = []
            for n in range(count):
                started = time.perf_counter()
                message, _ = store.accept(NewMessage("+4915112345678", "m%d" % n, False, time.time() + 60))
                relay.wake()
                wait_for(lambda: store.get(message.id).state == "sent", 10, "sent", every=0.0005)
                times.append(time.perf_counter() - started)
            relay.stop(5)
            store.close()
            return times
    finally:
        memory_full.look_at_memory, workers.Relay._watch, recovery.Ladder.accepted = saved


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="")
    parser.add_argument("--messages", type=int, default=200)
    options = parser.parse_args()
    # With a second modem the queue goes through that one: no figure of the failing modem's own.
    rows = [row for row in ROWS if not row.others and (not options.only or row.name in options.only.split(","))]
    with concurrent.futures.ProcessPoolExecutor(max(1, min(8, os.cpu_count() or 1))) as pool:
        futures = {row.name: [pool.submit(one_run, row) for _ in range(options.runs)] for row in rows}
        print("%-18s %28s %26s" % ("failure", "end -> accepted again (s)", "start -> 503, only modem (s)"))
        for row in rows:
            results = [future.result() for future in futures[row.name]]
            back = statistics.median(result[0] for result in results)
            downs = [result[1] for result in results if result[1] is not None]
            down = "%.2f (%d of %d)" % (statistics.median(downs), len(downs), len(results)) if downs else "-"
            print("%-18s %28.2f %26s" % (row.name, back, down))
    rounds = []
    for _ in range(3):  # alternated, so that the machine's drift falls on both
        rounds.append((statistics.mean(send_times(options.messages, True)),
                       statistics.mean(send_times(options.messages, False))))
    with_checks = statistics.median(r[0] for r in rounds)
    without = statistics.median(r[1] for r in rounds)
    print("send time on a healthy modem: %.2f ms with the checks, %.2f ms without (%+.1f %%)"
          % (with_checks * 1000, without * 1000, (with_checks / without - 1) * 100))


if __name__ == "__main__":
    main()
