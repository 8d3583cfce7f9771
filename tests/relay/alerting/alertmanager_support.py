"""A real Alertmanager for the tests (Debian's prometheus-alertmanager, cluster listener off): its own
storage and a free port chosen when it is made, so that a relay can be told its URL before it starts;
optionally a route prefix, Basic auth and TLS (``web`` is its --web.config.file). It can be stopped and
started again on the same port and data, as an Alertmanager that was away."""

import json
import os
import shutil
import subprocess
import urllib.error
import urllib.request

from relay_processes import free_port, wait_for

ALERTMANAGER = shutil.which("prometheus-alertmanager") or "prometheus-alertmanager"
# A route that notifies nobody: for the tests that only post alerts and silences.
QUIET_CONFIG = """
route:
  receiver: nobody
  group_by: [alertname, instance]
receivers:
  - name: nobody
"""


class Alertmanager:
    def __init__(self, folder, config=QUIET_CONFIG, prefix="", web=None, context=None, authorization=None):
        os.makedirs(folder)
        self.folder = folder
        self.config = config
        self.address = "127.0.0.1:%d" % free_port()
        self.url = "%s://%s%s" % ("https" if context else "http", self.address, prefix)   # without credentials
        self.prefix = prefix
        self.web = web
        self.context = context
        self.authorization = authorization
        self.process = None

    def start(self, config=None):
        """Starts it (with ``config`` from now on, when given) and waits until it is ready."""
        if config is not None:
            self.config = config
        path = os.path.join(self.folder, "alertmanager.yml")
        with open(path, "w") as file:
            file.write(self.config)
        arguments = [ALERTMANAGER, "--config.file", path, "--storage.path", os.path.join(self.folder, "data"),
                     "--web.listen-address", self.address, "--cluster.listen-address=", "--log.level", "warn"]
        if self.prefix:
            arguments.append("--web.route-prefix=" + self.prefix)
        if self.web is not None:
            web_config = os.path.join(self.folder, "web.yml")
            with open(web_config, "w") as file:
                file.write(self.web)
            arguments += ["--web.config.file", web_config]
        with open(os.path.join(self.folder, "alertmanager.log"), "a") as log:
            self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        wait_for(self.ready, 15, "Alertmanager answering at %s" % self.url)
        return self

    def _request(self, path, data=None):
        headers = {"Content-Type": "application/json"}
        if self.authorization:
            headers["Authorization"] = self.authorization
        request = urllib.request.Request(self.url + path, data=data, headers=headers,
                                         method="POST" if data is not None else "GET")
        return urllib.request.urlopen(request, timeout=5, context=self.context)

    def ready(self):
        assert self.process.poll() is None, "Alertmanager exited with %s" % self.process.returncode
        try:
            with self._request("/-/ready") as answer:
                return answer.status == 200
        except OSError:
            return False

    def get(self, path):
        with self._request(path) as answer:
            return json.loads(answer.read())

    def post_alerts(self, alerts):
        try:
            with self._request("/api/v2/alerts", json.dumps(alerts).encode()) as answer:
                assert answer.status == 200
        except urllib.error.HTTPError as refusal:
            raise AssertionError("Alertmanager refused the alerts: %s" % refusal.read()) from None

    def silences(self):
        return self.get("/api/v2/silences")

    def silence(self, silence_id):
        found = [s for s in self.silences() if s["id"] == silence_id]
        assert len(found) == 1, found
        return found[0]

    def stop(self):
        terminate(self.process)
        self.process = None


def terminate(process):
    """Stops a server process of a test (SIGTERM, then SIGKILL after 10 s); None: not running."""
    if process is None:
        return
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
