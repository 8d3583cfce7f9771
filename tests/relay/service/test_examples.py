"""The examples the Debian package ships (relay/examples/): Alertmanager takes its receiver as it is, and the
Grafana contact point and the Alertmanager receiver both post to the address the packaged configuration
listens on."""

import os
import shutil
import subprocess
import tomllib

import pytest

from front_support import ROOT, RELAY

pytestmark = pytest.mark.once

EXAMPLES = os.path.join(RELAY, "examples")
PACKAGED_CONFIG = os.path.join(ROOT, "debian", "config.toml")


def packaged_url():
    with open(PACKAGED_CONFIG, "rb") as file:
        return "http://%s/v1/alertmanager" % tomllib.load(file)["listen"]


def test_alertmanager_takes_the_receiver():
    amtool = shutil.which("amtool")
    if amtool is None:
        pytest.skip("amtool is not installed (Debian package prometheus-alertmanager)")
    done = subprocess.run([amtool, "check-config", os.path.join(EXAMPLES, "alertmanager.yml")],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0 and "SUCCESS" in done.stdout, done.stdout + done.stderr


def test_both_post_to_the_packaged_address():
    yaml = pytest.importorskip("yaml")
    with open(os.path.join(EXAMPLES, "alertmanager.yml"), encoding="utf-8") as file:
        alertmanager = yaml.safe_load(file)
    with open(os.path.join(EXAMPLES, "grafana-contact-point.yaml"), encoding="utf-8") as file:
        grafana = yaml.safe_load(file)
    [receiver] = alertmanager["receivers"]
    [webhook] = receiver["webhook_configs"]
    [contact] = grafana["contactPoints"]
    [settings] = [point["settings"] for point in contact["receivers"] if point["type"] == "webhook"]
    assert webhook["url"] == settings["url"] == packaged_url()
    assert webhook["send_resolved"] is True and contact["name"] == receiver["name"] == alertmanager["route"]["receiver"]
