"""The gsmmodem command against simulated modems (not a test; prints figures).

    PYTHONPATH=<site with sms_relay> /usr/bin/python3 bench/bench_cli.py [--runs N]

Figures:
  * scan: `gsmmodem scan` over four silent ports and one modem, as a whole
    process (target: at most 3.5 s in all; the ports are probed side by side,
    so this is about one silent port's 2.7 s, not four of them);
  * send: `gsmmodem send --port PORT NUMBER TEXT` as a whole process, from
    start to exit (target: at most 0.15 s).

The driver is byte-compiled first, as an installed package is."""

import argparse
import compileall
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")
sys.path[:0] = [DRIVER, os.path.join(ROOT, "tools")]

from modemsim import SimulatedModem  # noqa: E402


def timed_process(arguments, environment):
    started = time.perf_counter()
    result = subprocess.run([sys.executable, "-m", "gsmmodem", *arguments], env=environment, capture_output=True)
    seconds = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit("gsmmodem %s failed: %s" % (" ".join(arguments), result.stderr.decode()))
    return seconds


def report(name, seconds, target):
    verdict = "ok" if max(seconds) <= target else "OVER TARGET"
    print(
        "%-5s median %.3f s, max %.3f s over %d runs (target <= %.2f s) %s"
        % (name, statistics.median(seconds), max(seconds), len(seconds), target, verdict)
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    runs = parser.parse_args().runs
    compileall.compile_dir(DRIVER, quiet=1)
    path = [DRIVER] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    environment.pop("PYTHONDONTWRITEBYTECODE", None)

    silent = [SimulatedModem("silent").start() for _ in range(4)]
    modem = SimulatedModem().start()
    try:
        ports = [sim.port for sim in silent] + [modem.port]
        scans = [timed_process(["scan", *ports], environment) for _ in range(max(1, runs // 5))]
        send = ["send", "--port", modem.port, "+4915112345678", "bench"]
        timed_process(send, environment)  # warm up
        sends = [timed_process(send, environment) for _ in range(runs)]
    finally:
        for sim in silent + [modem]:
            sim.stop()
    print("%s, %s" % (sys.executable, sys.version.split()[0]))
    report("scan", scans, 3.5)
    report("send", sends, 0.15)


if __name__ == "__main__":
    main()
