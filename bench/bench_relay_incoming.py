"""Receiving through the relay (not a test; prints figures), with a simulated modem in a process of its own
and a webhook in this process that answers 200 at once:

  * latency: RUNS messages delivered one at a time to an idle relay; the time from the modem writing its
    indication (+CMTI) to the webhook holding the POST (one monotonic clock for both processes);
  * burst: COUNT messages of one part delivered at once while the relay sends SENDS messages through a
    network that takes DELAY seconds per message; every received message must be kept once and reach the
    webhook once, and the sending rate is set beside the same sends with nothing received;
  * storm: STORM texts (every tenth of two parts) delivered in 7 bursts while the relay is killed with
    SIGKILL 6 times (once in each of the first six bursts, started again after it), with the default
    configuration and with sim_is_ours = true: the texts kept once and whole of those the network delivered,
    and the time from the network's last delivery to the modem to the webhook's last POST.

    /usr/bin/python3 bench/bench_relay_incoming.py [--runs N] [--count N] [--sends N] [--delay S] [--rounds N]
                                                   [--storm N] [--only-storm]
"""

import argparse
import collections
import os
import random
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from inbox_support import Webhook  # noqa: E402
from relay_processes import Service, SimProcess, wait_for  # noqa: E402

SENDER = "+4915112345678"
CONFIG = '[incoming]\nwebhook = "%s"\nretry_first = 0.2\nretry_max = 1\n'


def latency(folder, runs):
    hook = Webhook()
    sim = SimProcess(folder, "modem-latency", control=True)
    os.makedirs(os.path.join(folder, "latency"))
    relay = Service(os.path.join(folder, "latency"), [sim.link], CONFIG % hook.url)
    try:
        relay.start()
        wait_for(lambda: "AT+CNMI" in " ".join(sim.entries("command")), 15, "the modem's indications on")
        times = []
        for n in range(runs):
            time.sleep(0.05 + (n % 7) * 0.013)  # arrivals spread over the worker's idle round
            sim.deliver(**{"from": SENDER, "text": "latency %d" % n})
            hook.wait_accepted(n + 1)
            emitted = wait_for(lambda: (lambda got: len(got) > n and got)(sim.entries("incoming")), 5,
                               "the indication recorded")[n]["emitted"]
            times.append(hook.posts[-1][0] - emitted)
        return times
    finally:
        relay.stop()
        sim.stop()
        hook.stop()


def sending_rate(folder, name, sends, delay, incoming):
    """Messages sent per second while ``incoming`` messages are delivered at the start; and what the
    webhook and the inbox hold at the end."""
    hook = Webhook()
    sim = SimProcess(folder, "modem-" + name, "slow-submit", control=True, delay=delay)
    os.makedirs(os.path.join(folder, name))
    relay = Service(os.path.join(folder, name), [sim.link], CONFIG % hook.url)
    try:
        relay.start()
        wait_for(lambda: "AT+CNMI" in " ".join(sim.entries("command")), 15, "the modem's indications on")
        started = time.monotonic()
        ids = [relay.submit("+4917098765432", "send %d" % n)["id"] for n in range(sends)]
        feeder = threading.Thread(target=lambda: [sim.deliver(**{"from": "+49160%07d" % n, "text": "burst %d" % n})
                                                  for n in range(incoming)])
        feeder.start()
        wait_for(lambda: all(m["state"] == "sent" for m in relay.messages()), sends * delay * 3 + 30,
                 "every message sent", every=0.2)
        took = time.monotonic() - started
        feeder.join()
        if incoming:
            hook.wait_accepted(incoming, timeout=120)
        kept = relay.call("GET", "/v1/inbox?limit=1000")[1]["messages"]
        return sends / took, hook.accepted(), kept, len(ids)
    finally:
        relay.stop()
        sim.stop()
        hook.stop()


def storm(folder, name, count, sim_is_ours, webhook_down):
    """(texts kept once and whole, texts delivered, seconds from the last delivery to the last POST); with
    ``webhook_down`` the webhook answers 503 to everything during the third to the fifth burst."""
    hook = Webhook()
    sim = SimProcess(folder, "modem-" + name, control=True)
    os.makedirs(os.path.join(folder, name))
    config = CONFIG % hook.url + "sim_is_ours = %s\n" % ("true" if sim_is_ours else "false")
    relay = Service(os.path.join(folder, name), [sim.link], config)
    long_text = "A reply in two parts: " + "y" * 160
    texts = [("%s %03d" % (long_text, n)) if n % 10 == 9 else "storm %03d" % n for n in range(count)]
    try:
        relay.start()
        wait_for(lambda: "AT+CNMI" in " ".join(sim.entries("command")), 15, "the modem's indications on")
        chance = random.Random(count)
        for number in range(7):
            hook.status = 503 if webhook_down and 2 <= number < 5 else 200
            burst = texts[number::7]
            kill_at = chance.randrange(max(1, len(burst) // 4) if number % 2 else len(burst)) if number < 6 else None
            for position, text in enumerate(burst):
                if position == kill_at:
                    relay.kill9()
                sim.deliver(**{"from": "+49151%07d" % (position % 5), "text": text})
                time.sleep(0.005)
            if kill_at is not None:
                time.sleep(0.2)
                relay.start()
        wanted = collections.Counter(texts)
        end = time.monotonic() + 60 + count * 0.2
        def inbox():
            return wait_for(lambda: relay.call("GET", "/v1/inbox?limit=1000")[1], 30, "the inbox")["messages"]

        while time.monotonic() < end:
            if len(inbox()) >= count and len({m["id"] for m in hook.accepted()}) >= count:
                break
            time.sleep(0.2)
        kept = inbox()
        got = collections.Counter(m["text"] for m in kept if m["complete"])
        once = sum(1 for text in wanted if got[text] == 1)
        delivered = [p["emitted"] for p in sim.entries("incoming") if p["route"] in ("stored", "routed")]
        last_post = max(posted for posted, _, _, status in hook.posts if 200 <= status < 300)
        return once, len(wanted), len(kept), last_post - max(delivered)
    finally:
        relay.stop()
        sim.stop()
        hook.stop()


def ms(values):
    ordered = sorted(values)
    return "median %6.1f ms  p99 %6.1f ms  max %6.1f ms" % (
        statistics.median(values) * 1e3, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1e3,
        ordered[-1] * 1e3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--sends", type=int, default=100)
    parser.add_argument("--delay", type=float, default=0.1)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--storm", type=int, default=500)
    parser.add_argument("--only-storm", action="store_true")
    parser.add_argument("--webhook-down", action="store_true", help="the webhook refuses all during 3 bursts")
    args = parser.parse_args()
    whole = True
    with tempfile.TemporaryDirectory(prefix="relay-incoming-") as folder:
        for sim_is_ours in (False, True):
            once, announced, kept, after = storm(folder, "storm-%s" % sim_is_ours, args.storm, sim_is_ours,
                                                 args.webhook_down)
            print("storm of %d texts in 7 bursts, 6 kills%s, sim_is_ours = %s: kept once and whole %d/%d "
                  "(%d messages in the inbox); last delivery to last webhook POST %.2f s"
                  % (args.storm, ", webhook down for 3 bursts" if args.webhook_down else "",
                     str(sim_is_ours).lower(), once, announced, kept, after))
            whole = whole and once == announced == kept
        if args.only_storm:
            return 0 if whole else 1
        times = latency(folder, args.runs)
        print("indication to webhook, %d messages one at a time: %s" % (args.runs, ms(times)))
        changes = []
        for round_ in range(args.rounds):  # pairs, so that the machine's other load falls on both alike
            quiet, _, _, _ = sending_rate(folder, "quiet%d" % round_, args.sends, args.delay, 0)
            busy, accepted, kept, _ = sending_rate(folder, "burst%d" % round_, args.sends, args.delay, args.count)
            changes.append(busy / quiet - 1)
            texts = [m["text"] for m in kept]
            ids = [m["id"] for m in accepted]
            print("sending %d messages (network %.2f s each): %.2f/s alone, %.2f/s with %d received meanwhile "
                  "(%+.1f %%); received: %d kept (%d distinct texts), %d accepted by the webhook (%d distinct ids)"
                  % (args.sends, args.delay, quiet, busy, args.count, changes[-1] * 100, len(kept), len(set(texts)),
                     len(ids), len(set(ids))))
            whole = whole and len(set(texts)) == len(texts) == args.count and len(set(ids)) == len(ids) == args.count
    print("sending rate with the burst, median of %d rounds: %+.1f %%" % (args.rounds, statistics.median(changes) * 100))
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
