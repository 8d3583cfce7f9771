"""What the modem says reaches a person's terminal with its control characters made
visible (scan, identify, --verbose, error messages), and --json keeps it exact."""

import json

import pytest

from cli_support import NUMBER, run_cli

NAME = "S\u00efmcom"  # a letter beyond ASCII, kept as it is
WRAPPED = "\x1b]0;owned\x07\x1b[2J\x1b[31m%s\x1b[0m\x07"
SHOWN = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31m%s\\x1b[0m\\x07"
RAW_CONTROLS = ("\x1b", "\x07")


def assert_no_raw_controls(text):
    assert not [char for char in RAW_CONTROLS if char in text], repr(text)


@pytest.mark.parametrize("command", ["scan", "identify"])
def test_names_from_the_modem_are_shown_escaped(modem_sim, command):
    sim = modem_sim("hostile", manufacturer=NAME, operator="N\u00e9t")
    run = run_cli(command, sim.port)
    assert run.code == 0, run
    assert_no_raw_controls(run.out + run.err)
    assert SHOWN % NAME in run.out and SHOWN % "1.0" in run.out
    assert SHOWN % "N\u00e9t" in run.out


def test_json_keeps_the_modem_text_exact(modem_sim):
    sim = modem_sim("hostile", manufacturer=NAME)
    run = run_cli("identify", "--json", sim.port)
    assert run.code == 0, run
    assert_no_raw_controls(run.out)  # JSON escapes them itself
    facts = json.loads(run.out)["ports"][sim.port]
    assert (facts["manufacturer"], facts["firmware"]) == (WRAPPED % NAME, WRAPPED % "1.0")


def test_the_verbose_conversation_is_shown_escaped(modem_sim):
    sim = modem_sim("hostile", manufacturer=NAME)
    run = run_cli("identify", "--verbose", sim.port)
    assert run.code == 0, run
    assert_no_raw_controls(run.err)
    assert "<- " + SHOWN % NAME in run.err


def test_hostile_numbers_leave_send_with_a_reason(modem_sim):
    sim = modem_sim("hostile", digits=40)
    run = run_cli("send", "--timeout", "2", "--port", sim.port, NUMBER, "hello")
    assert_no_raw_controls(run.out + run.err)
    assert sim.parts == []  # registration unreadable: nothing was handed over
    assert run.code == 1 and "+CREG status unreadable" in run.err


def test_hostile_numbers_in_a_scan_are_unreadable(modem_sim):
    sim = modem_sim("hostile", digits=4000)
    run = run_cli("scan", "--json", sim.port)
    assert run.code == 1, run
    assert "Traceback" not in run.err
    facts = json.loads(run.out)["ports"][sim.port]
    assert (facts["registration"], facts["rssi"]) == (None, None)
