"""Start-up and answer figures of the simulator: ``python3 -m modemsim.measure``.

Prints the median of several runs for: start() in-process, stop(), the command
line from launch to the printed pty path, its exit after SIGTERM, and one AT
round trip through the pty. Nothing is asserted; the figures are for reading.
"""

from __future__ import annotations

import os
import select
import signal
import statistics
import subprocess
import sys
import time
from typing import Callable, List

from .server import SimulatedModem

RUNS = 20


def _median_ms(samples: List[float]) -> str:
    return "%.2f ms" % (statistics.median(samples) * 1000)


def _timed(action: Callable[[], object]) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def in_process() -> None:
    starts, stops, round_trips = [], [], []
    for _ in range(RUNS):
        sim = SimulatedModem()
        starts.append(_timed(sim.start))
        assert sim.port is not None
        fd = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
        try:
            started = time.perf_counter()
            os.write(fd, b"AT\r")
            answer = b""
            while not answer.endswith(b"OK\r\n"):
                if not select.select([fd], [], [], 2.0)[0]:
                    raise RuntimeError("no answer to AT")
                answer += os.read(fd, 100)
            round_trips.append(time.perf_counter() - started)
        finally:
            os.close(fd)
        stops.append(_timed(sim.stop))
    print("start() in-process:      ", _median_ms(starts))
    print("stop():                  ", _median_ms(stops))
    print("AT round trip on the pty:", _median_ms(round_trips))


def command_line() -> None:
    tools = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=tools)
    to_path, to_exit = [], []
    for _ in range(5):
        started = time.perf_counter()
        proc = subprocess.Popen(
            [sys.executable, "-m", "modemsim"], stdout=subprocess.PIPE, env=env
        )
        assert proc.stdout is not None
        try:
            if not select.select([proc.stdout], [], [], 10.0)[0]:
                raise RuntimeError("the command line printed no path")
            proc.stdout.readline()
            to_path.append(time.perf_counter() - started)
            started = time.perf_counter()
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
            to_exit.append(time.perf_counter() - started)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
            proc.stdout.close()
    print("CLI launch to pty path:  ", _median_ms(to_path), "(interpreter start included)")
    print("CLI exit after SIGTERM:  ", _median_ms(to_exit))


if __name__ == "__main__":
    in_process()
    command_line()
