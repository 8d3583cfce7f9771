"""A real Prometheus for the tests (Debian's prometheus): its own storage, a free port, the rules given,
evaluated every second and sent to an Alertmanager with a resend delay of a second (so that an alert
whose Prometheus stopped ends within seconds at the Alertmanager). Stopped and started again at will."""

import os
import shutil
import subprocess
import urllib.request

from alertmanager_support import terminate
from relay_processes import free_port, wait_for

PROMETHEUS = shutil.which("prometheus") or "prometheus"
WATCHDOG_RULE = """
groups:
  - name: meta
    rules:
      - alert: Watchdog
        expr: vector(1)
        labels:
          severity: none
        annotations:
          summary: The alerting pipeline is alive.
"""


class Prometheus:
    def __init__(self, folder, alertmanager, rules=WATCHDOG_RULE):
        os.makedirs(folder)
        self.folder = folder
        self.address = "127.0.0.1:%d" % free_port()
        with open(os.path.join(folder, "rules.yml"), "w") as file:
            file.write(rules)
        with open(os.path.join(folder, "prometheus.yml"), "w") as file:
            file.write("global:\n  evaluation_interval: 1s\nrule_files: [rules.yml]\nalerting:\n  alertmanagers:\n"
                       "    - static_configs:\n        - targets: [\"%s\"]\n" % alertmanager)
        self.process = None

    def start(self):
        arguments = [PROMETHEUS, "--config.file", os.path.join(self.folder, "prometheus.yml"),
                     "--storage.tsdb.path", os.path.join(self.folder, "data"), "--web.listen-address", self.address,
                     "--rules.alert.resend-delay=1s", "--log.level=warn"]
        with open(os.path.join(self.folder, "prometheus.log"), "a") as log:
            self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for(self.ready, 20, "Prometheus answering at %s" % self.address)
        return self

    def ready(self):
        assert self.process.poll() is None, "Prometheus exited with %s" % self.process.returncode
        try:
            with urllib.request.urlopen("http://%s/-/ready" % self.address, timeout=2) as answer:
                return answer.status == 200
        except OSError:
            return False

    def stop(self):
        terminate(self.process)
        self.process = None
