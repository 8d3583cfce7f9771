"""Running the real service for the API, command and process tests: ``python3 -m sms_relay_server serve`` on port 0.

The service says the address it bound in its "listening" log line, so no test
guesses a free port. Its log goes to a file the test can read afterwards.
"""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RELAY = os.path.join(ROOT, "relay")
PYTHONPATH = os.pathsep.join([RELAY, os.path.join(ROOT, "drivers", "gsmmodem"), os.path.join(ROOT, "tools")])
START_TIMEOUT = 20


LOG_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")


def log_lines(text):
    """The log's lines without the time each one starts with outside journald."""
    return [line[len(LOG_TIME.match(line).group()):] if LOG_TIME.match(line) else line for line in text.splitlines()]


def environment(**extra):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("SMS_RELAY_SERVER_", "NOTIFY_SOCKET", "WATCHDOG_", "JOURNAL_STREAM"))}
    env.update(PYTHONPATH=PYTHONPATH, **extra)
    return env


def command(*arguments, env=None, input=None, timeout=30):
    """Runs ``python3 -m sms_relay_server ARGUMENTS`` to its end."""
    return subprocess.run([sys.executable, "-m", "sms_relay_server", *arguments], env=env or environment(),
                          input=input, capture_output=True, text=True, timeout=timeout)


class Service:
    """One ``serve`` process; ``url`` once it listens."""

    def __init__(self, work, modems=None, config=None, env=None, listen="127.0.0.1:0", state_dir=None,
                 open_files=None):
        self.work = str(work)
        self.state_dir = state_dir or os.path.join(self.work, "state")
        self.log_path = os.path.join(self.work, "serve-%d.log" % time.monotonic_ns())
        arguments = [sys.executable, "-m", "sms_relay_server", "serve", "--listen", listen,
                     "--state-dir", self.state_dir]
        for modem in modems if modems is not None else [os.path.join(self.work, "absent-modem")]:
            arguments += ["--modem", modem]
        if config is not None:
            path = os.path.join(self.work, "config.toml")
            with open(path, "w") as file:
                file.write(config)
            arguments += ["--config", path]
        limit = None
        if open_files is not None:   # as `ulimit -n open_files` would start it
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(arguments, env=env or environment(), stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log, start_new_session=True, preexec_fn=limit)
        self.url = None

    def log(self):
        with open(self.log_path) as file:
            return file.read()

    def wait_listening(self):
        end = time.monotonic() + START_TIMEOUT
        while time.monotonic() < end:
            for line in log_lines(self.log()):
                if line.startswith("info listening "):
                    address = line.split("address=", 1)[1].split()[0]
                    self.url = ("https://" if " tls=yes" in line else "http://") + address
                    return self
            if self.process.poll() is not None:
                raise AssertionError("serve ended with %s:\n%s" % (self.process.returncode, self.log()))
            time.sleep(0.05)
        raise AssertionError("serve did not listen within %d s:\n%s" % (START_TIMEOUT, self.log()))

    def stop(self, signum=signal.SIGTERM, timeout=30):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signum)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise AssertionError("serve did not stop within %d s:\n%s" % (timeout, self.log()))
        return self.process.returncode

    def kill(self):
        return self.stop(signal.SIGKILL)

    def call(self, method, path, body=None, headers=None, raw=None):
        """(status, headers, decoded JSON answer)."""
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        request = urllib.request.Request(self.url + path, data=data, method=method, headers=dict(headers or {}))
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.headers, json.loads(answer.read())
        except urllib.error.HTTPError as refusal:
            with refusal:
                return refusal.code, refusal.headers, json.loads(refusal.read())


def start(work, **kwargs):
    return Service(work, **kwargs).wait_listening()


def assert_one_sentence(answer):
    """An error answer as every one of the API's: {"error": "<one sentence>"}."""
    assert list(answer) == ["error"], answer
    sentence = answer["error"]
    assert isinstance(sentence, str) and sentence[:1].isupper() and sentence.endswith("."), sentence
    assert "\n" not in sentence and ". " not in sentence.rstrip("."), sentence
