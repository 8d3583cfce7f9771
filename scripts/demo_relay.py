"""The relay service on the project's simulated modem, start to end: a message POSTed, an alert from
Alertmanager (a real one when Debian's prometheus-alertmanager is installed, else the payload it would
send) texted to the on-call number, and that number's reply "ACK" delivered by the simulated network
(a line on the simulator's control FIFO), taken by the relay as the acknowledgement that silences the
alert. It prints what the network received and the status page's address, then stops what it started.

Everything it starts is its own: a temporary folder for the relay's state, the simulator's link and
FIFO and Alertmanager's storage; ports the system gives it (the relay listens on port 0 and says which
it bound; Alertmanager's port is one the system found free, its cluster listener off). No service of the
machine is stopped, restarted or reconfigured, and no real modem is opened: the relay is given the
simulator's port and probes no other."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from typing import Any, Callable, Optional

from modemsim import SimulatedModem

ON_CALL = "+4915112345678"
ALERTMANAGER = shutil.which("prometheus-alertmanager") or shutil.which("alertmanager")
RELAY_CONFIG = """
[alertmanager]
%(url)s
ack_minutes = 60
[alertmanager.receivers]
oncall = ["%(number)s"]
"""
ALERTMANAGER_CONFIG = """
route:
  receiver: oncall
  group_by: [alertname, instance]
  group_wait: 1s
  group_interval: 1m
  repeat_interval: 4h
receivers:
  - name: oncall
    webhook_configs:
      - url: %(relay)s/v1/alertmanager
        send_resolved: true
"""
ALERT = {"labels": {"alertname": "DiskFull", "instance": "db1", "severity": "critical"},
         "annotations": {"summary": "Disk almost full on db1"}}


def wait_for(check: Callable[[], Any], timeout: float, what: str) -> Any:
    deadline = time.monotonic() + timeout
    while time.monotonic() <= deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit("demo: %s did not happen within %.0f s" % (what, timeout))


def stop(process: subprocess.Popen, timeout: float) -> int:
    """SIGTERM to the process's own session (each is started in one), SIGKILL if it is not gone in time."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
    return process.wait()


def call(url: str, method: str = "GET", body: Any = None) -> tuple[Optional[int], Any]:
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=5) as answer:
            raw = answer.read()
            if answer.headers.get_content_type() != "application/json":
                return answer.status, raw.decode(errors="replace")   # Alertmanager's /-/ready: "OK"
            return answer.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as refusal:
        return refusal.code, json.loads(refusal.read() or b"null")
    except OSError:
        return None, None


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    """``sms-relay-server serve`` as a process of its own, on the simulator's port alone."""

    def __init__(self, folder: str, modem: str, config: str) -> None:
        self.log_path = os.path.join(folder, "relay.log")
        config_path = os.path.join(folder, "relay.toml")
        with open(config_path, "w", encoding="utf-8") as file:
            file.write(config)
        argv = [sys.executable, "-m", "sms_relay_server", "serve", "--modem", modem, "--listen", "127.0.0.1:0",
                "--state-dir", os.path.join(folder, "state"), "--config", config_path]
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("SMS_RELAY_SERVER_", "NOTIFY_SOCKET", "WATCHDOG_", "CREDENTIALS_DIRECTORY"))}
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        self.url = wait_for(self._listening, 20, "the relay listening")

    def _listening(self) -> Optional[str]:
        if self.process.poll() is not None:
            raise SystemExit("demo: the relay ended with %s:\n%s" % (self.process.returncode, self.log()))
        for line in self.log().splitlines():
            if "info listening address=" in line:
                return "http://" + line.split("address=", 1)[1].split()[0]
        return None

    def log(self) -> str:
        with open(self.log_path, encoding="utf-8") as log:
            return log.read()

    def get(self, path: str) -> Any:
        status, answer = call(self.url + path)
        return answer if status == 200 else None

    def stop(self) -> int:
        return stop(self.process, 40)   # the parts in flight finish first (stop_timeout, 30 s)


class Alertmanager:
    """Debian's Alertmanager on a port of its own, its storage in the demo's folder, no cluster."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self.url = "http://127.0.0.1:%d" % free_port()
        self.process: Optional[subprocess.Popen] = None

    def start(self, relay_url: str) -> None:
        config = os.path.join(self.folder, "alertmanager.yml")
        with open(config, "w", encoding="utf-8") as file:
            file.write(ALERTMANAGER_CONFIG % {"relay": relay_url})
        argv = [ALERTMANAGER, "--config.file", config, "--storage.path", os.path.join(self.folder, "alertmanager"),
                "--web.listen-address", self.url[len("http://"):], "--cluster.listen-address=", "--log.level", "warn"]
        with open(os.path.join(self.folder, "alertmanager.log"), "w") as log:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            start_new_session=True)
        wait_for(lambda: self.process.poll() is None and call(self.url + "/-/ready")[0] == 200, 15,
                 "Alertmanager ready")

    def stop(self) -> None:
        if self.process is not None:
            stop(self.process, 10)


def webhook_payload() -> dict[str, Any]:
    """What Alertmanager would POST for the alert: its webhook payload, version 4."""
    labels = ALERT["labels"]
    return {"version": "4", "status": "firing", "receiver": "oncall",
            "groupKey": '{}:{alertname="DiskFull", instance="db1"}',
            "groupLabels": {"alertname": labels["alertname"], "instance": labels["instance"]},
            "commonLabels": labels, "commonAnnotations": ALERT["annotations"],
            "externalURL": "http://alertmanager.invalid:9093", "truncatedAlerts": 0,
            "alerts": [{"status": "firing", "labels": labels, "annotations": ALERT["annotations"],
                        "startsAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                        "endsAt": "0001-01-01T00:00:00Z", "generatorURL": "", "fingerprint": "demo-diskfull-db1"}]}


def newest_text(relay: Relay, start: str) -> Optional[dict[str, Any]]:
    page = relay.get("/v1/messages?order=newest&limit=20")
    found = [m for m in (page or {}).get("messages", []) if m["text"].startswith(start)]
    return found[0] if found else None


def received_ack(relay: Relay) -> Optional[dict[str, Any]]:
    page = relay.get("/v1/inbox?limit=10")
    found = [m for m in (page or {}).get("messages", []) if m["text"] == "ACK"]
    return found[-1] if found else None


def demo(hold: bool, use_alertmanager: bool) -> None:
    with tempfile.TemporaryDirectory(prefix="sms-relay-demo-") as folder:
        link, fifo = os.path.join(folder, "ttyGSM0"), os.path.join(folder, "control")
        alertmanager = Alertmanager(folder) if ALERTMANAGER and use_alertmanager else None
        relay: Optional[Relay] = None
        with SimulatedModem(link=link, control=fifo, record=os.path.join(folder, "record.jsonl")) as modem:
            try:
                print("\nthe relay: sms-relay-server on the simulated modem %s (%s), state in %s" % (link, modem.port, folder))
                url = 'url = "%s"' % alertmanager.url if alertmanager else "# no Alertmanager here: an ACK silences nothing"
                relay = Relay(folder, link, RELAY_CONFIG % {"url": url, "number": ON_CALL})
                wait_for(lambda: call(relay.url + "/healthz")[0] == 200, 20, "the relay's modem ready")
                print("  listening on %s; /healthz: %s" % (relay.url, call(relay.url + "/healthz")[1]))

                status, message = call(relay.url + "/v1/messages", "POST", {"to": ON_CALL, "text": "backup done on db1"})
                print("POST /v1/messages -> %s msg %s %s" % (status, message["id"], message["state"]))
                done = wait_for(lambda: (lambda m: m if m and m["state"] == "sent" else None)(
                    relay.get("/v1/messages/" + message["id"])), 15, "the message sent")
                print("  msg %s %s through the modem %s" % (done["id"], done["state"], done["parts"][0]["modem"]))

                if alertmanager:
                    alertmanager.start(relay.url)
                    status, _ = call(alertmanager.url + "/api/v2/alerts", "POST", [ALERT])
                    print("Alertmanager (%s) at %s: alert DiskFull on db1 posted -> %s"
                          % (ALERTMANAGER, alertmanager.url, status))
                else:
                    status, _ = call(relay.url + "/v1/alertmanager", "POST", webhook_payload())
                    print("%s: its webhook payload POSTed to /v1/alertmanager -> %s"
                          % ("no Alertmanager installed" if not ALERTMANAGER else "without Alertmanager", status))
                firing = wait_for(lambda: newest_text(relay, "FIRING"), 20, "the FIRING text stored")
                firing = wait_for(lambda: (lambda m: m if m and m["state"] == "sent" else None)(
                    relay.get("/v1/messages/" + firing["id"])), 15, "the FIRING text sent")
                print("  texted to %s: %r (msg %s %s)" % (firing["to"], firing["text"], firing["id"], firing["state"]))

                with open(fifo, "w") as control:   # the network delivers the on-call person's reply
                    control.write(json.dumps({"deliver": {"from": ON_CALL, "text": "ACK"}}) + "\n")
                print("the simulated network delivers %s's reply 'ACK' (a line on the control FIFO)" % ON_CALL)
                received = wait_for(lambda: received_ack(relay), 20, "the ACK received")
                print("  received: %r from %s (inbox %s), in reply to msg %s"
                      % (received["text"], received["from"], received["id"], received["in_reply_to"]))
                if alertmanager:
                    answer = wait_for(lambda: newest_text(relay, "silenced"), 20, "the silence's answer")
                    silences = [s for s in call(alertmanager.url + "/api/v2/silences")[1] or []
                                if s["status"]["state"] == "active"]
                    print("  Alertmanager holds %d silence(s): %s" % (len(silences), ", ".join(
                        "%s=%s" % (m["name"], m["value"]) for s in silences for m in s["matchers"])))
                    wait_for(lambda: relay.get("/v1/messages/" + answer["id"])["state"] == "sent", 15,
                             "the answer sent")
                    print("  answered: %r; the ACK taken as ack=%s" % (answer["text"], received_ack(relay)["ack"]))
                    modem.wait_for_messages(3, timeout=10)
                else:
                    print("  taken as ack=%s: without Alertmanager there is nothing to silence (the log: ack-ignored)"
                          % wait_for(lambda: (lambda m: m["ack"] if m["ack"] != "none" else None)(received_ack(relay)),
                                     10, "the ACK settled"))
                    modem.wait_for_messages(2, timeout=10)

                print("\nthe network received:")
                for sent in modem.messages:
                    print("  to {number} ({encoding}, {parts} part(s)): {text!r}".format(**sent))
                print("\nthe status page: %s/  (the relay's JSON: %s/v1/status)" % (relay.url, relay.url))
                if hold:
                    input("the relay runs until Enter ... ")
            finally:
                if alertmanager:
                    alertmanager.stop()
                if relay is not None:
                    code = relay.stop()
                    print("stopped: the relay (exit %s)%s, and the simulated modem"
                          % (code, ", Alertmanager" if alertmanager else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hold", action="store_true", help="keep everything running until Enter, to look at the page")
    parser.add_argument("--without-alertmanager", action="store_true",
                        help="POST Alertmanager's payload to the relay instead of running Alertmanager")
    arguments = parser.parse_args()
    demo(arguments.hold, not arguments.without_alertmanager)


if __name__ == "__main__":
    main()
