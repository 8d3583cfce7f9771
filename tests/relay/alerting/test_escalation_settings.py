"""An escalating receiver's settings are checked when the service starts: a number the driver refuses,
a step that neither texts nor calls, a wait below the floor, a receiver both listed and escalating
stop it with exit 2 and one line naming the key; a good table is read as its steps."""

import pytest

from front_support import command

pytestmark = pytest.mark.once

GOOD = """
[alertmanager.escalation.oncall]
steps = [
  { text = ["+4915112345678"], wait_seconds = 300 },
  { call = ["+4915112345678"], wait_seconds = 120 },
  { text = ["+4915187654321"], call = ["+4915187654321"], wait_seconds = 300 },
]
ring_seconds = 30
answer_is_ack = true
repeat = 1
"""


@pytest.mark.parametrize("table, words", [
    ('[alertmanager.escalation.oncall]\nsteps = [{ text = ["+49abc"], wait_seconds = 60 }]',
     "alertmanager.escalation.oncall.steps[1].text: "),
    ('[alertmanager.escalation.oncall]\nsteps = [{ text = ["+4915112345678"], wait_seconds = 60 }, '
     '{ wait_seconds = 60 }]', "steps[2] neither texts nor calls anyone"),
    ('[alertmanager.escalation.oncall]\nsteps = [{ call = ["+4915112345678"], wait_seconds = 9.5 }]',
     "steps[1].wait_seconds must be from 10"),
    ('[alertmanager.receivers]\noncall = ["+4915112345678"]\n' + GOOD,
     "the receiver oncall is both in [alertmanager.receivers] and escalating"),
    ('[alertmanager.escalation.oncall]\nsteps = [{ text = ["+4915112345678"], wait_seconds = 60, ring = 1 }]',
     "unknown key alertmanager.escalation.oncall.steps[1].ring"),
    ('[alertmanager.escalation.oncall]\nsteps = []', "alertmanager.escalation.oncall.steps must be a list"),
])
def test_an_escalation_it_cannot_use_stops_it_in_one_line(tmp_path, table, words):
    (tmp_path / "config.toml").write_text(table + "\n")
    result = command("serve", "--state-dir", str(tmp_path / "state"), "--modem", str(tmp_path / "absent"),
                     "--listen", "127.0.0.1:0", "--config", str(tmp_path / "config.toml"), timeout=20)
    assert result.returncode == 2
    assert result.stderr.startswith("sms-relay-server serve: ") and result.stderr.count("\n") == 1, result.stderr
    assert words in result.stderr


def test_a_good_escalation_is_read_as_its_steps():
    import tomllib

    from sms_relay_server.alerting.settings import read_table

    settings = read_table(tomllib.loads(GOOD)["alertmanager"])
    oncall = settings.escalations["oncall"]
    assert [(step.text, step.call, step.wait_seconds) for step in oncall.steps] == [
        (("+4915112345678",), (), 300.0), ((), ("+4915112345678",), 120.0),
        (("+4915187654321",), ("+4915187654321",), 300.0)]
    assert (oncall.ring_seconds, oncall.answer_is_ack, oncall.repeat, oncall.total_steps) == (30.0, True, 1, 6)
    assert settings.receivers == {}


def test_the_readmes_escalation_configuration_is_read_as_it_says(tmp_path):
    import tomllib

    from readme_support import readme_blocks
    from sms_relay_server import config as relay_config

    [snippet] = readme_blocks("Escalation", "toml")
    path = tmp_path / "relay.toml"
    path.write_text(snippet)
    loaded = relay_config.load(str(path), None, None, str(tmp_path / "state"))
    oncall = loaded.alertmanager.escalations["oncall"]
    assert [step.wait_seconds for step in oncall.steps] == [300.0, 120.0, 300.0]
    assert oncall.steps[2].text == oncall.steps[2].call == ("+4915187654321",)
    assert tomllib.loads(snippet)["alertmanager"]["url"] == loaded.alertmanager.url
