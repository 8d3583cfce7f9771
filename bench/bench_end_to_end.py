"""send_sms end to end against the simulated modem (not a test; prints figures).

    PYTHONPATH=<site with sms_relay> /usr/bin/python3 bench/bench_end_to_end.py [--runs N]

Figures, each against a simulated modem that answers at once:
  * in-call: one send_sms call in this process (targets: at most 20 ms);
  * whole process: a fresh interpreter that imports sms_relay.send_sms, sends
    one message and exits (target: at most 0.15 s);
  * silent port first: how much longer send_sms takes when a port that never
    answers comes before the modem (target: at most 3 s more).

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

import sms_relay.send_sms as sms  # noqa: E402
from modemsim import SimulatedModem  # noqa: E402

SEND_ONE = """
import sms_relay.send_sms as sms
sms.serial_ports = lambda: [{port!r}]
sms.send_sms("+4915112345678", "bench")
"""


def timed(function):
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


def send_through(*ports):
    sms.serial_ports = lambda: list(ports)
    return sms.send_sms("+4915112345678", "bench")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=30)
    runs = parser.parse_args().runs
    compileall.compile_dir(DRIVER, quiet=1)

    with SimulatedModem() as modem, SimulatedModem("silent") as silent:
        send_through(modem.port)  # warm up
        in_call = [timed(lambda: send_through(modem.port)) for _ in range(runs)]

        extension_dir = os.path.dirname(os.path.dirname(sms.__file__))
        path = [extension_dir, DRIVER, os.path.join(ROOT, "tools")]
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
        environment.pop("PYTHONDONTWRITEBYTECODE", None)
        command = [sys.executable, "-c", SEND_ONE.format(port=modem.port)]
        subprocess.run(command, env=environment, check=True)
        whole = [
            timed(lambda: subprocess.run(command, env=environment, check=True))
            for _ in range(max(5, runs // 3))
        ]
        bare = [timed(lambda: subprocess.run([sys.executable, "-c", "pass"], check=True)) for _ in range(5)]

        with_silent = timed(lambda: send_through(silent.port, modem.port))

    print(f"python {sys.version.split()[0]}")
    print(f"in-call send_sms      median {statistics.median(in_call) * 1e3:7.2f} ms"
          f"   max {max(in_call) * 1e3:7.2f} ms   (target <= 20 ms)")
    print(f"whole process         median {statistics.median(whole) * 1e3:7.2f} ms"
          f"   (target <= 150 ms; bare interpreter {statistics.median(bare) * 1e3:.1f} ms)")
    print(f"silent port first     +{(with_silent - statistics.median(in_call)):6.2f} s"
          f"   (target <= 3 s more)")


if __name__ == "__main__":
    main()
