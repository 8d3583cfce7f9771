"""The relay's intake: durable accepts per second and the answer time's 99th percentile (not a test; prints figures).

    /usr/bin/python3 bench/bench_relay_intake.py [--seconds 10] [--connections 20]

Starts `python3 -m sms_relay_server serve` on a fresh state directory (SQLite,
synchronous=FULL) with a modem port that is absent, so the figures are the
intake's alone, then runs `wrk -t2 -c20 -d10s --latency` (Debian's wrk) with
POST /v1/messages. Every 201 is a message committed and fsynced before its
answer. Targets: at least 1,000 accepts per second with p99 at most 20 ms.
Afterwards the stored messages are counted, so an accept that was answered but
not stored would show."""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_up(url, process):
    end = time.monotonic() + 20
    while time.monotonic() < end and process.poll() is None:
        try:
            with urllib.request.urlopen(url + "/healthz", timeout=1):
                return
        except urllib.error.HTTPError:   # 503 without a modem: it answers, so it listens
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the service did not come up")


def stored(url):
    count, after = 0, None
    while True:
        query = "?limit=1000" + ("&after=" + after if after else "")
        with urllib.request.urlopen(url + "/v1/messages" + query, timeout=30) as answer:
            page = json.loads(answer.read())
        count += len(page["messages"])
        after = page["next"]
        if after is None:
            return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=20)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="bench-relay-intake-")
    port = free_port()
    url = "http://127.0.0.1:%d" % port
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(ROOT, "relay"), os.path.join(ROOT, "drivers", "gsmmodem")]))
    log = open(os.path.join(work, "serve.log"), "w")
    server = subprocess.Popen(
        [PYTHON, "-m", "sms_relay_server", "serve", "--modem", os.path.join(work, "absent-modem"),
         "--listen", "127.0.0.1:%d" % port, "--state-dir", os.path.join(work, "state")],
        env=environment, stdout=log, stderr=log, start_new_session=True)
    try:
        wait_up(url, server)
        result = subprocess.run(
            ["wrk", "-t2", "-c%d" % options.connections, "-d%ds" % options.seconds, "--latency",
             "-s", os.path.join(ROOT, "bench", "relay_post.lua"), url + "/v1/messages"],
            capture_output=True, text=True, check=True)
        output = result.stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))
        p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", output)
        p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
        total = int(re.search(r"(\d+) requests in", output).group(1))
        refused = int(re.search(r"refused (\d+)", output).group(1))
        count = stored(url)
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        server.wait(30)
    print(output.rstrip())
    print()
    verdict = "ok" if rate >= 1000 and p99_ms <= 20 else "OVER TARGET"
    print("intake: %.0f durable accepts/s, p99 %.2f ms with %d connections (target >= 1000/s, p99 <= 20 ms) %s"
          % (rate, p99_ms, options.connections, verdict))
    print("stored %d messages for %d requests (%d refused); log %s" % (count, total, refused, log.name))
    if count < total - refused:
        print("FEWER STORED THAN ACCEPTED")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
