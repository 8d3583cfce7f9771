"""What the relay adds to sending (not a test; prints figures), against a simulated modem that answers at
once (in this process):

  * accept -> body at the modem: an idle service, a message POSTed, the time from its 201 answer to the
    simulated network holding the message;
  * per message, relay vs driver: POST one message and wait until the network has it, one after another;
    beside it the driver alone on the same kind of modem (GsmModem.sendSms on a connected modem). The
    difference is what the whole relay adds (HTTP, the durable accept, the store's records around the part).

    /usr/bin/python3 bench/bench_relay_overhead.py [--runs N] [--state-dir DIR]

Two flushes to disk are in the relay's path by design (the accept before its 201, the part's "being
submitted" before its body is written): --state-dir on a RAM disk (/dev/shm) shows the relay's own work
without the disk's flush time.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "drivers", "gsmmodem"), os.path.join(ROOT, "tools"),
                os.path.join(ROOT, "tests", "relay")]

from gsmmodem.modem import GsmModem  # noqa: E402
from modemsim import SimulatedModem  # noqa: E402
from relay_processes import ENV, PYTHON, free_port, wait_for  # noqa: E402


def driver_alone(runs):
    with SimulatedModem() as sim:
        modem = GsmModem(sim.port)
        modem.connect()
        modem.waitForNetworkCoverage(10)
        times = []
        for n in range(runs):
            started = time.perf_counter()
            modem.sendSms("+4915112345678", "bench %d" % n)
            sim.wait_for_messages(n + 1)
            times.append(time.perf_counter() - started)
        modem.close()
    return times


def relay(runs, state_dir):
    with SimulatedModem() as sim:
        port = free_port()
        process = subprocess.Popen(
            [PYTHON, "-m", "sms_relay_server", "serve", "--modem", sim.port, "--listen", "127.0.0.1:%d" % port,
             "--state-dir", state_dir],
            env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

            def post(text):
                connection.request("POST", "/v1/messages", json.dumps({"to": "+4915112345678", "text": text}),
                                   {"Content-Type": "application/json"})
                answer = connection.getresponse()
                answer.read()
                return answer.status

            def healthy():
                try:
                    connection.request("GET", "/healthz")
                    answer = connection.getresponse()
                    answer.read()
                    return answer.status == 200
                except OSError:
                    connection.close()
                    return False

            wait_for(healthy, 15, "the relay answering")
            wait_for(lambda: any("AT+CMGF=0" in c for c in sim.commands), 15, "the modem prepared")
            time.sleep(0.5)
            whole, after_accept = [], []
            for n in range(runs):
                time.sleep(0.02)  # idle: the worker is waiting, not mid-round
                started = time.perf_counter()
                assert post("bench %d" % n) == 201
                accepted = time.perf_counter()
                sim.wait_for_messages(n + 1)
                done = time.perf_counter()
                whole.append(done - started)
                after_accept.append(done - accepted)
            return whole, after_accept
        finally:
            process.terminate()
            process.wait(10)


def flush_time(folder, runs=50):
    """This disk's time for one small write flushed (what each of the relay's two flushes costs)."""
    path = os.path.join(folder, "flush-probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    times = []
    try:
        for _ in range(runs):
            os.write(fd, b"x" * 200)
            started = time.perf_counter()
            os.fsync(fd)
            times.append(time.perf_counter() - started)
    finally:
        os.close(fd)
        os.unlink(path)
    return times


def ms(values):
    ordered = sorted(values)
    return "median %6.2f ms  p90 %6.2f ms" % (statistics.median(values) * 1e3, ordered[int(len(ordered) * 0.9)] * 1e3)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--state-dir", help="a folder to make the state directory in (default: a temporary one)")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="relay-overhead-", dir=args.state_dir)
    try:
        driver = driver_alone(args.runs)
        whole, after_accept = relay(args.runs, os.path.join(folder, "state"))
        flushes = flush_time(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("state directory under %s, %d messages each" % (args.state_dir or tempfile.gettempdir(), args.runs))
    print("%-40s %s" % ("one flush to this disk (fsync)", ms(flushes)))
    print("%-40s %s" % ("driver alone, sendSms to the network", ms(driver)))
    print("%-40s %s" % ("relay, POST to the network", ms(whole)))
    print("%-40s %s" % ("relay, 201 answer to the network", ms(after_accept)))
    print("%-40s %6.2f ms (medians)" % ("what the relay adds per message",
                                        (statistics.median(whole) - statistics.median(driver)) * 1e3))


if __name__ == "__main__":
    main()
