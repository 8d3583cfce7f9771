"""The README's budget, watchdog and quiet hours snippets are copy-paste ready: the relay's table is taken
as written, the Watchdog rule passes the real promtool, the route with it the real amtool."""

import shutil
import subprocess

import pytest

from readme_support import readme_blocks
from sms_relay_server import config

SECTION = "Budgets, digests, ACK ALL, quiet hours and the watchdog"


def test_the_readmes_relay_table_is_taken(tmp_path):
    [table] = readme_blocks(SECTION, "toml")
    path = tmp_path / "relay.toml"
    path.write_text(table)
    taken = config.load(str(path), None, None, str(tmp_path))
    assert (taken.budget.parts, taken.budget.window_seconds) == (5, 900.0)
    assert (taken.watchdog.alertname, taken.watchdog.timeout_seconds, taken.watchdog.receiver) == \
        ("Watchdog", 600.0, "oncall")
    hours = taken.alertmanager.quiet_hours["oncall"]
    assert (hours.start, hours.end, hours.timezone, hours.passes) == (22 * 60, 7 * 60, "Europe/Berlin", ("critical",))


@pytest.mark.parametrize("tool, arguments, starts", [
    ("promtool", ["check", "rules"], "groups:"),
    ("amtool", ["check-config"], "route:"),
])
def test_the_readmes_rule_and_route_pass_their_tools(tmp_path, tool, arguments, starts):
    found = shutil.which(tool)
    if found is None:
        pytest.skip("needs %s" % tool)
    [block] = [b for b in readme_blocks(SECTION, "yaml") if b.startswith(starts)]
    path = tmp_path / "snippet.yml"
    path.write_text(block)
    checked = subprocess.run([found, *arguments, str(path)], capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
