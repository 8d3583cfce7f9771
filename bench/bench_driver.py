"""Speed of the gsmmodem driver against the simulated modem (not a test; prints figures).

    /usr/bin/python3 bench/bench_driver.py [--runs N] [--skip-silent]

Figures:
  * in-call: GsmModem(port) + connect + waitForNetworkCoverage + sendSms + close,
    in this process, against a simulated modem that answers at once;
  * whole process: a fresh interpreter that imports gsmmodem.modem, sends one
    message the same way and exits (interpreter start-up included);
  * import: the time `import gsmmodem.modem` takes in a fresh interpreter;
  * silent port: how long connect takes to give up on a port that never answers;
  * flood: a 50 MB line without a line end, fed to the line reader in the slices
    the port is read in, then the answer after it: the time and the peak memory
    the reader took (bounded by its line cap, whatever the flood's length), and
    connect + waitForNetworkCoverage against a simulated modem that sends such a
    line before its +CSQ answer.

The driver's modules are byte-compiled first, as an installed package is:
without its .pyc files (PYTHONDONTWRITEBYTECODE) every start compiles it anew.
"""

import argparse
import compileall
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")
sys.path[:0] = [DRIVER, os.path.join(ROOT, "tools")]

from gsmmodem.atport import READ_LIMIT  # noqa: E402
from gsmmodem.lines import LineBuffer  # noqa: E402
from gsmmodem.modem import GsmModem  # noqa: E402
from modemsim import SimulatedModem  # noqa: E402

SEND_ONE = """
import sys
sys.path.insert(0, {driver!r})
from gsmmodem.modem import GsmModem
modem = GsmModem({port!r}, 115200)
modem.connect(None)
modem.waitForNetworkCoverage(30)
try:
    status = modem.sendSms("+4915112345678", "bench", waitForDeliveryReport=False, deliveryTimeout=30).status
finally:
    modem.close()
"""

IMPORT_ONLY = """
import sys, time
sys.path.insert(0, {driver!r})
started = time.perf_counter()
import gsmmodem.modem
print(time.perf_counter() - started)
"""


def send_once(port):
    modem = GsmModem(port, 115200)
    modem.connect(None)
    modem.waitForNetworkCoverage(30)
    try:
        return modem.sendSms("+4915112345678", "bench", waitForDeliveryReport=False, deliveryTimeout=30).status
    finally:
        modem.close()


FLOOD_BYTES = 50 * 1000 * 1000


def flood_reader():
    """Seconds and peak bytes allocated while the line reader takes a FLOOD_BYTES line."""
    chunk = b"~" * READ_LIMIT
    buffer = LineBuffer()
    tracemalloc.start()
    started = time.perf_counter()
    for _ in range(FLOOD_BYTES // READ_LIMIT):
        buffer.feed(chunk)
    lines = buffer.feed(b"\r\n+CSQ: 21,99\r\nOK\r\n")
    elapsed = time.perf_counter() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert lines == ["+CSQ: 21,99", "OK"], lines
    return elapsed, peak


def flood_modem():
    """Seconds from connect to the signal, with a FLOOD_BYTES line before the +CSQ answer."""
    with SimulatedModem("hostile", flood=FLOOD_BYTES) as sim:
        modem = GsmModem(sim.port, command_timeout=60.0)
        started = time.perf_counter()
        try:
            modem.connect()
            rssi = modem.waitForNetworkCoverage(60)
        finally:
            modem.close()
        assert rssi == 21, rssi
        return time.perf_counter() - started


def summary(label, seconds, target=None):
    ordered = sorted(seconds)
    p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
    line = "%-34s median %8.2f ms   p95 %8.2f ms   max %8.2f ms   (n=%d)" % (
        label, statistics.median(ordered) * 1e3, p95 * 1e3, ordered[-1] * 1e3, len(ordered))
    if target is not None:
        line += "   target <= %g ms" % (target * 1e3)
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=200, help="in-call runs (default 200)")
    parser.add_argument("--process-runs", type=int, default=20, help="whole-process runs (default 20)")
    parser.add_argument("--skip-silent", action="store_true", help="skip the 3-second silent-port figure")
    parser.add_argument("--flood-only", action="store_true", help="only the 50 MB flood figures")
    args = parser.parse_args()
    compileall.compile_dir(os.path.join(DRIVER, "gsmmodem"), quiet=1)

    elapsed, peak = flood_reader()
    print("%-34s %8.2f ms  peak %6.0f KiB   target: peak under 1 MiB, time linear in the length"
          % ("50 MB line, reader alone", elapsed * 1e3, peak / 2**10))
    print("%-34s %8.2f s" % ("50 MB line before +CSQ, simulated", flood_modem()))
    if args.flood_only:
        return

    with SimulatedModem("ok") as sim:
        send_once(sim.port)  # warm up
        in_call = []
        for _ in range(args.runs):
            started = time.perf_counter()
            send_once(sim.port)
            in_call.append(time.perf_counter() - started)
        summary("in-call connect+coverage+send+close", in_call, 0.020)

        process = []
        script = SEND_ONE.format(driver=DRIVER, port=sim.port)
        for _ in range(args.process_runs):
            started = time.perf_counter()
            subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
            process.append(time.perf_counter() - started)
        summary("whole process (start, import, send)", process, 0.150)
        sim.wait_for_messages(args.runs + args.process_runs + 1, timeout=10)

    imports = []
    for _ in range(args.process_runs):
        output = subprocess.run([sys.executable, "-c", IMPORT_ONLY.format(driver=DRIVER)],
                                check=True, timeout=60, capture_output=True, text=True)
        imports.append(float(output.stdout))
    summary("import gsmmodem.modem", imports)

    baseline = []
    for _ in range(args.process_runs):
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", "pass"], check=True, timeout=60)
        baseline.append(time.perf_counter() - started)
    summary("bare interpreter start (reference)", baseline)

    if not args.skip_silent:
        with SimulatedModem("silent") as silent:
            modem = GsmModem(silent.port)
            started = time.perf_counter()
            try:
                modem.connect()
            except Exception as error:  # noqa: BLE001 - the time to give up is the figure
                elapsed = time.perf_counter() - started
                print("%-34s %8.2f s  (%s)   target <= 3 s more" % ("silent port gives up after", elapsed,
                                                                     type(error).__name__))
            finally:
                modem.close()


if __name__ == "__main__":
    main()
