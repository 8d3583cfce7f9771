"""gsmmodem send tells "may have been sent" (exit 4) from "not sent" (exit 1): a script
that retries on 1 must never send an alert twice."""

import signal
import subprocess
import sys

import pytest

import sms_relay.send_sms as sms
from cli_support import NUMBER, cli_env, read_until, run_cli
from gsmmodem.cli import main as cli_main

LONG = "a" * 400  # three parts


DOUBT = "gsmmodem send: may have been sent through {port}: "
ENDING = {0: "", 1: "", 4: "; do not resend blindly\n"}


@pytest.mark.parametrize(
    "scenario, options, arguments, text, code, start",
    [
        # Which of the two clocks ends the wait, the driver's cut submit wait or the
        # command's own alarm, depends on the machine's load; either says "in doubt".
        ("slow-submit", {"delay": 5.0}, ["--timeout", "1.5"], "x", 4,
         (DOUBT + "no answer to the message within 1.3 s after it was written",
          DOUBT + "--timeout 1.5 s ran out after the message was written")),
        ("restart-after-body", {}, [], "x", 4,
         DOUBT + "the modem restarted (it sent 'RDY') after the message was written"),
        ("vanish", {"vanish_at": "pdu"}, [], "x", 4,
         DOUBT + "the port failed after the message was written: reading from the modem failed"),
        ("slow-submit", {"delay": 5.0, "at_part": 2}, ["--timeout", "1.5"], LONG, 4,
         (DOUBT + "no answer to part 2 of 3 within 1.3 s after it was written; part 1 confirmed (reference 0)",
          DOUBT + "--timeout 1.5 s ran out after part 2 of 3 was written, before the modem confirmed it; "
          "part 1 confirmed (reference 0)")),
        ("cms-500", {"at_part": 2}, [], LONG, 4,
         "gsmmodem send: partly sent through {port}: {port}: AT+CMGS=155 failed: +CMS ERROR: 500 (unknown error); "
         "part 1 confirmed (reference 0)"),
        ("no-prompt", {}, ["--timeout", "1.5"], "x", 1, ("gsmmodem send: not sent: --timeout 1.5 s ran out: "
         "{port}: no '> ' prompt after AT+CMGS=16 within 1.3 s (sent ESC to cancel)\n",
         "gsmmodem send: not sent: --timeout 1.5 s ran out before the modem confirmed the message\n")),
        ("cms-500", {}, [], LONG, 1, "gsmmodem send: not sent: {port}: AT+CMGS=155 failed: +CMS ERROR: 500"),
        ("ok", {}, [], LONG, 0, "sent through {port} in 3 parts (references 0, 1, 2)\n"),
    ],
    ids=["timeout", "restart", "vanish", "part-2-timeout", "part-2-refused", "no-prompt", "refused", "sent"],
)
def test_exit_codes_through_the_driver(modem_sim, scenario, options, arguments, text, code, start):
    sim = modem_sim(scenario, **options)
    run = run_cli("send", *arguments, "--port", sim.port, NUMBER, text)
    assert run.code == code, run
    said = run.out if code == 0 else run.err
    starts = start if isinstance(start, tuple) else (start,)
    assert said.startswith(tuple(one.format(port=sim.port) for one in starts)) and said.endswith(ENDING[code]), run
    assert said.count("\n") == 1 and (run.out == "" or run.err == ""), run
    if scenario == "restart-after-body":
        assert len(sim.wait_for_messages(1)) == 1  # "not sent" would have been a lie: it went out


def test_ctrl_c_once_the_body_was_written_exits_4(modem_sim):
    sim = modem_sim("slow-submit", delay=5.0)
    process = subprocess.Popen(
        [sys.executable, "-m", "gsmmodem", "send", "--verbose", "--port", sim.port, NUMBER, "x"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env(),
    )
    try:
        read_until(process.stderr.fileno(), b"-> AT+CMGS=")
        sim.wait_for_bodies(1)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    last_line = err.decode().splitlines()[-1]
    assert process.returncode == 4, last_line
    assert last_line == (
        "gsmmodem send: may have been sent through %s: interrupted after the message was written, "
        "before the modem confirmed it; do not resend blindly" % sim.port
    )
    assert out == b"" and b"Traceback" not in err


@pytest.fixture
def module_settings(monkeypatch):
    """Lets a test rebind sms_relay.send_sms names; the originals come back afterwards."""
    for name in ("PIN", "GsmModem", "serial_ports"):
        monkeypatch.setattr(sms, name, getattr(sms, name))
    return monkeypatch


@pytest.mark.parametrize(
    "scenario, code, words",
    [
        ("restart-after-body", 4, "gsmmodem send: may have been sent through {port}: the modem restarted"),
        ("cms-500", 1, "gsmmodem send: not sent: {port}: AT+CMGS=16 failed"),
    ],
    ids=["restart", "refused"],
)
def test_exit_codes_through_send_sms(modem_sim, module_settings, capsys, scenario, code, words):
    sim = modem_sim(scenario)
    module_settings.setattr(sms, "serial_ports", lambda: [sim.port])
    assert cli_main.main(["send", NUMBER, "x"]) == code
    err = capsys.readouterr().err
    assert err.startswith(words.format(port=sim.port)) and err.count("\n") == 1, err


def test_a_timeout_shorter_than_a_probe_says_the_timeout_ran_out(modem_sim):
    sim = modem_sim("silent")
    run = run_cli("send", "--timeout", "0.5", "--port", sim.port, NUMBER, "x")
    assert run.code == 1
    assert run.err.startswith("gsmmodem send: not sent: --timeout 0.5 s ran out: %s: no answer to AT" % sim.port)


def test_help_documents_exit_4():
    run = run_cli("send", "--help")
    assert "4  may have been sent" in run.out and "do not resend blindly" in run.out
