"""The relay under a storm (not a test; prints figures): COUNT messages (default 200) posted at once to the
real service with two simulated modems whose network takes DELAY seconds (default 2) per message, the
first modem killed half way. About COUNT * DELAY / 2 seconds plus the time one modem serves alone.

    /usr/bin/python3 bench/bench_relay_storm.py [--count N] [--delay S] [--keep-both]

Prints how the messages ended, how often the network received each (never more than once), and times.
"""

import argparse
import collections
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "relay"))

from relay_processes import run_storm  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("--keep-both", action="store_true", help="do not kill a modem half way")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="relay-storm-") as folder:
        result = run_storm(folder, args.count, args.delay, vanish_half_way=not args.keep_both)
    states = collections.Counter(result["states"].values())
    twice = [text for text, times in result["received"].items() if times > 1]
    lost = [mid for n, mid in enumerate(result["ids"])
            if result["states"][mid] == "sent" and result["received"].get("storm %d" % n) != 1]
    print("messages: %d, network %.1f s each, modem A %s" % (args.count, args.delay,
                                                              "kept" if args.keep_both else "killed half way"))
    print("accepting all of them: %.2f s" % result["submitted"])
    print("states: %s" % dict(states))
    print("received by modem A, B: %s; received twice: %d; sent but not received once: %d"
          % (result["by_modem"], len(twice), len(lost)))
    print("all settled after %.1f s (ideal with two modems throughout: %.1f s)"
          % (result["took"], args.count * args.delay / 2))
    return 1 if twice or lost else 0


if __name__ == "__main__":
    sys.exit(main())
