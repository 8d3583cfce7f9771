"""Many senders at once on one simulated modem (not a test; prints figures).

    PYTHONPATH=<site with sms_relay> /usr/bin/python3 bench/bench_storm.py [--rounds N] [--skip-slow]

Figures:
  * storm: 30 `gsmmodem send --port PORT` processes started together against a
    modem that answers at once, for several rounds: every message must reach
    the network exactly once (the simulator's record), and the round's time;
  * queue: 10 `gsmmodem send` processes, then 10 processes calling
    sms_relay's send_sms (serial_ports rebound to the one port), against a
    modem whose network takes 2 s per message: all 10 sent exactly once in
    about 20 s, and how long each caller waited (the processes start
    together, so the order they reach the port is the order they finished
    starting up);
  * alone: one `gsmmodem send` process, start to exit, nobody else on the port
    (target: at most 0.15 s).

The driver is byte-compiled first, as an installed package is."""

import argparse
import collections
import compileall
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")
sys.path[:0] = [DRIVER, os.path.join(ROOT, "tools")]

from modemsim import SimulatedModem  # noqa: E402

NUMBER = "+4915112345678"
SEND_SMS = (
    "import sys, sms_relay.send_sms as sms\n"
    "sms.serial_ports = lambda: [sys.argv[1]]\n"
    "sms.send_sms(sys.argv[2], sys.argv[3])\n"
)


def sender(kind, port, text):
    if kind == "send":
        return [sys.executable, "-m", "gsmmodem", "send", "--port", port, NUMBER, text]
    return [sys.executable, "-c", SEND_SMS, port, NUMBER, text]


def storm(sim, kind, count, label, environment):
    """Starts ``count`` senders together; (seconds for the round, each one's seconds, failures, texts sent twice or never)."""
    before = len(sim.messages)
    texts = ["%s %d" % (label, i) for i in range(count)]
    started = time.monotonic()
    processes = [
        subprocess.Popen(sender(kind, sim.port, text), env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for text in texts
    ]
    waits, failures = [0.0] * count, []

    def collect(index, process):
        _, err = process.communicate(timeout=300)
        waits[index] = time.monotonic() - started
        if process.returncode != 0:
            failures.append(err.decode(errors="replace").strip().splitlines()[-1:])

    collectors = [threading.Thread(target=collect, args=pair) for pair in enumerate(processes)]
    for collector in collectors:
        collector.start()
    for collector in collectors:
        collector.join()
    total = time.monotonic() - started
    try:
        sim.wait_for_messages(before + count, timeout=2.0)
    except TimeoutError:
        pass
    seen = collections.Counter(message["text"] for message in sim.messages[before:])
    wrong = {text: seen[text] for text in texts if seen[text] != 1}
    return total, waits, failures, wrong


def storm_rounds(rounds, environment):
    print("storm: 30 `gsmmodem send` processes at once, instant modem")
    print("%5s  %8s  %6s  %7s  %s" % ("round", "seconds", "sent", "failed", "not exactly once"))
    with SimulatedModem() as sim:
        for number in range(1, rounds + 1):
            total, _, failures, wrong = storm(sim, "send", 30, "storm round %d" % number, environment)
            print("%5d  %8.2f  %3d/30  %7d  %s" % (number, total, 30 - len(wrong), len(failures), wrong or "-"))
            for failure in failures:
                print("        failed: %s" % failure)


def queue(kind, environment):
    with SimulatedModem("slow-submit", delay=2.0) as sim:
        total, waits, failures, wrong = storm(sim, kind, 10, "queue %s" % kind, environment)
    what = "`gsmmodem send`" if kind == "send" else "send_sms callers"
    print("queue: 10 %s at once, 2 s per message: %d/10 sent exactly once in %.1f s, %d failed"
          % (what, 10 - len(wrong), total, len(failures)))
    print("       each caller's time from the start to its answer, in the order served: %s"
          % " ".join("%.1f" % wait for wait in sorted(waits)))
    for failure in failures:
        print("       failed: %s" % failure)


def alone(runs, environment):
    with SimulatedModem() as sim:
        seconds = []
        for number in range(runs):
            started = time.perf_counter()
            result = subprocess.run(sender("send", sim.port, "alone %d" % number), env=environment, capture_output=True)
            seconds.append(time.perf_counter() - started)
            if result.returncode != 0:
                raise SystemExit("send failed: %s" % result.stderr.decode())
    verdict = "ok" if max(seconds) <= 0.15 else "OVER TARGET"
    print("alone: `gsmmodem send`, whole process: median %.3f s, max %.3f s over %d runs (target <= 0.15 s) %s"
          % (statistics.median(seconds), max(seconds), runs, verdict))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--skip-slow", action="store_true", help="leave out the 2 s-per-message queues")
    options = parser.parse_args()
    compileall.compile_dir(DRIVER, quiet=1)
    path = [DRIVER] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    environment.pop("PYTHONDONTWRITEBYTECODE", None)
    storm_rounds(options.rounds, environment)
    if not options.skip_slow:
        queue("send", environment)
        queue("send_sms", environment)
    alone(options.runs, environment)


if __name__ == "__main__":
    main()
