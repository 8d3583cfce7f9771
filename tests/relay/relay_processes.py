"""The real things the relay is tested and measured with: simulated modems as processes of their own (so
one can vanish), the service as a process (so it can be killed with SIGKILL and started again on the same
state directory), and its HTTP API. Used by tests/relay and by bench/bench_relay_*.py."""

from __future__ import annotations

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RELAY = os.path.join(ROOT, "relay")
DRIVER = os.path.join(ROOT, "drivers", "gsmmodem")
TOOLS = os.path.join(ROOT, "tools")
if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

PYTHON = "/usr/bin/python3"
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([RELAY, DRIVER, TOOLS]))
ENV.pop("SMS_RELAY_SERVER_CRASH_AT", None)
ENV.pop("JOURNAL_STREAM", None)


def wait_for(check, timeout, what, every=0.05):
    """Polls ``check`` until it gives something true; that value, or AssertionError naming ``what``."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("%s did not happen within %.0f s" % (what, timeout))
        time.sleep(every)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


class SimProcess:
    """A simulated modem in a process of its own, behind a symlink, recording to a JSON-lines file."""

    def __init__(self, folder, name, scenario="ok", control=False, **options):
        self.link = os.path.join(folder, name)
        self.record = os.path.join(folder, name + ".jsonl")
        argv = [PYTHON, "-m", "modemsim", "--scenario", scenario, "--link", self.link, "--record", self.record]
        # With ``control``, the network delivers messages to the modem on command (deliver()).
        self.control = os.path.join(folder, name + ".control") if control else None
        if self.control:
            argv += ["--control", self.control]
        for key, value in options.items():
            argv += ["--option", "%s=%s" % (key, value)]
        self.process = subprocess.Popen(argv, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.process.stdout.readline()  # the pty's name: it is serving
        wait_for(lambda: os.path.exists(self.link), 5, "the simulator's link")

    def entries(self, kind):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as record:
            return [entry[kind] for entry in map(json.loads, record) if kind in entry]

    def deliver(self, **spec):
        """The network delivers a message to the modem: ``deliver(**{"from": "+49...", "text": "..."})``."""
        with open(self.control, "w", encoding="utf-8") as control:
            control.write(json.dumps({"deliver": spec}) + "\n")

    def fault(self, name, **options):
        """Begins the simulator's failure ``name`` (its options as in tools/modemsim/README.md)."""
        self._control({"fault": name, "options": options})

    def mend(self, name):
        self._control({"mend": name})

    def _control(self, line):
        with open(self.control, "w", encoding="utf-8") as control:
            control.write(json.dumps(line) + "\n")

    def kill(self):
        """The modem vanishes at once, as when its USB cable is pulled: its device name goes with it
        (a dangling link could point at the next simulator's pty)."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stdout.close()
        if os.path.lexists(self.link):
            os.unlink(self.link)

    def stop(self):
        _stop(self.process)
        self.process.stdout.close()


class Service:
    """``python3 -m sms_relay_server serve`` on a state directory, killed and started again at will."""

    def __init__(self, folder, modems, config=None, database=None, env=None):
        """``database``: a PostgreSQL URL to share the queue on (``env`` gives its password, libpq's way)."""
        self.folder = folder
        self.database = database
        self.env = env or {}
        self.state = os.path.join(folder, "state")
        self.modems = modems
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.config = None
        if config:
            self.config = os.path.join(folder, "relay.toml")
            with open(self.config, "w", encoding="utf-8") as file:
                file.write(config)
        self.process = None
        self.log = os.path.join(folder, "relay.log")

    def start(self, crash_at=None, wait=True):
        argv = [PYTHON, "-m", "sms_relay_server", "serve", "--listen", "127.0.0.1:%d" % self.port,
                "--state-dir", self.state]
        for modem in self.modems:
            argv += ["--modem", modem]
        if self.config:
            argv += ["--config", self.config]
        if self.database:
            argv += ["--database", self.database]
        env = dict(ENV, **self.env)
        if crash_at:
            env["SMS_RELAY_SERVER_CRASH_AT"] = crash_at
        with open(self.log, "a", encoding="utf-8") as log:
            log.write("--- start%s\n" % (" crash_at=%s" % crash_at if crash_at else ""))
            log.flush()
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        if wait:
            wait_for(lambda: self.alive_and_healthy(), 15, "the relay answering /healthz (log: %s)" % self.log)
        return self

    def wait_answering(self, timeout=15):
        """Waits for /healthz to answer at all (503 too: without a modem that can send, it says so)."""
        wait_for(lambda: self.alive_and_answering(), timeout, "the relay answering (log: %s)" % self.log)
        return self

    def alive_and_answering(self):
        assert self.process.poll() is None, "the relay exited with %s: %s" % (self.process.returncode, self.logged())
        return self.call("GET", "/healthz")[0] is not None

    def alive_and_healthy(self):
        assert self.process.poll() is None, "the relay exited with %s: %s" % (self.process.returncode, self.logged())
        return self.call("GET", "/healthz")[0] == 200

    def logged(self):
        with open(self.log, encoding="utf-8") as log:
            return log.read()

    def call(self, method, path, body=None, timeout=5):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")
        except (OSError, ValueError, http.client.HTTPException):  # no answer, or half of one
            return None, None

    def submit(self, to, text, **fields):
        status, message = self.call("POST", "/v1/messages", dict(fields, to=to, text=text))
        assert status in (200, 201), (status, message)
        return message

    def message(self, message_id):
        status, message = self.call("GET", "/v1/messages/%s" % message_id)
        assert status == 200, (status, message)
        return message

    def messages(self):
        found, after = [], None
        while True:
            status, page = self.call("GET", "/v1/messages?limit=1000" + ("&after=%s" % after if after else ""))
            assert status == 200, (status, page)
            found += page["messages"]
            after = page.get("next")
            if not after:
                return found

    def wait_for_state(self, message_id, states, timeout=10):
        states = (states,) if isinstance(states, str) else states
        return wait_for(lambda: (lambda m: m if m["state"] in states else None)(self.message(message_id)),
                        timeout, "message %s reaching %s" % (message_id, "/".join(states)))

    def wait_killed(self, timeout=15):
        """Waits for the process to die of SIGKILL (its own crash point)."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the relay did not reach its crash point: %s" % self.logged()) from None
        assert self.process.returncode == -signal.SIGKILL, (self.process.returncode, self.logged())

    def kill9(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process is not None:
            _stop(self.process)




# Retries and modem rests short enough for a test to see several.
QUICK_CONFIG = """
[retry]
first = 0.2
max = 1
[modem_rest]
first = 0.2
max = 1
"""

STORM_CONFIG = """
[retry]
first = 0.5
max = 2
[modem_rest]
first = 0.5
max = 2
"""


def run_storm(folder, count, delay, vanish_half_way=True, timeout=None):
    """``count`` messages posted at once to a relay with two simulated modems whose network takes
    ``delay`` seconds per part; with ``vanish_half_way`` the first modem is killed once half of them
    reached the network. Returns what happened: each message's state, how often the network received
    each text, the time it all took."""
    import concurrent.futures

    first = SimProcess(folder, "modem-a", "slow-submit", delay=delay, imei="111111111111111")
    second = SimProcess(folder, "modem-b", "slow-submit", delay=delay, imei="222222222222222")
    relay = Service(folder, [first.link, second.link], STORM_CONFIG)
    try:
        relay.start()
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            ids = list(pool.map(lambda n: relay.submit("+4915112345678", "storm %d" % n)["id"], range(count)))
        submitted = time.monotonic() - started
        sims = (first, second)
        if vanish_half_way:
            wait_for(lambda: sum(len(s.entries("message")) for s in sims) >= count // 2,
                     count * delay, "half of the messages reaching the network", every=0.2)
            time.sleep(delay / 2)  # the first modem is now most likely waiting for the network's answer
            first.kill()
        settled = ("sent", "unknown", "failed", "expired")
        wait_for(lambda: all(m["state"] in settled for m in relay.messages()),
                 timeout or (count * delay + 30), "every message settled", every=0.5)
        took = time.monotonic() - started
        states = {m["id"]: m["state"] for m in relay.messages()}
        received = {}
        for sim in sims:
            for message in sim.entries("message"):
                received[message["text"]] = received.get(message["text"], 0) + 1
        by_modem = [len(s.entries("message")) for s in sims]
        return {"ids": ids, "states": states, "received": received, "took": took, "submitted": submitted,
                "by_modem": by_modem, "log": relay.logged()}
    finally:
        relay.stop()
        first.stop()
        second.stop()
