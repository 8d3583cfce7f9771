"""gsmmodem send: PIN sources, text sources, routes, and exit codes, through real pyserial."""

import os
import re
import signal
import subprocess
import sys

import pytest

import sms_relay.send_sms as sms
from cli_support import NUMBER, PIN, cli_env, read_until, run_cli
from gsmmodem import modem as driver
from gsmmodem.cli import main as cli_main
from gsmmodem.cli import send as send_module


def run_with_prompted_pin(port, answer):
    """Runs send with a terminal on stdin and no controlling terminal, answering the PIN prompt:
    a str is typed with Enter, bytes are keys as they are (b"\x04": Ctrl-D), None is Ctrl-C."""
    master, slave = os.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "gsmmodem", "send", "--verbose", "--port", port, NUMBER, "prompted"],
        stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env(), start_new_session=True,
    )
    os.close(slave)
    try:
        prompt = read_until(process.stderr.fileno(), b"SIM PIN for %s: " % port.encode())
        if answer is None:
            process.send_signal(signal.SIGINT)
        else:
            os.write(master, answer if isinstance(answer, bytes) else answer.encode() + b"\n")
        out, err = process.communicate(timeout=30)
    finally:
        os.close(master)
    return process.returncode, out.decode(), (prompt + err).decode()


@pytest.mark.parametrize("source", ["environment", "pin-file", "prompt"])
def test_pin_sources(modem_sim, tmp_path, source):
    sim = modem_sim("pin", pin=PIN)
    if source == "prompt":
        code, out, err = run_with_prompted_pin(sim.port, PIN)
    else:
        options, env = [], cli_env()
        if source == "environment":
            env["GSMMODEM_PIN"] = PIN
        else:
            pin_file = tmp_path / "pin"
            pin_file.write_text(PIN + "\n")
            options = ["--pin-file", str(pin_file)]
        run = run_cli("send", "--verbose", "--port", sim.port, *options, NUMBER, "hello", env=env)
        code, out, err = run.code, run.out, run.err
    assert code == 0, (out, err)
    assert sim.wait_for_messages(1)[0]["text"] in ("hello", "prompted")
    assert 'AT+CPIN="****"' in err  # --verbose shows the conversation, PIN masked
    assert PIN not in out + err
    assert 'AT+CPIN="%s"' % PIN in sim.commands


def test_a_malformed_prompted_pin_is_a_usage_error(modem_sim):
    sim = modem_sim("pin", pin=PIN)
    code, out, err = run_with_prompted_pin(sim.port, "12ab")
    assert code == 2 and "not 4 to 8 digits" in err and "12ab" not in out + err
    assert 'AT+CPIN="12ab"' not in sim.commands and sim.messages == []


@pytest.mark.parametrize(
    "keys, code, message",
    [(b"\x04", 2, "gsmmodem send: no PIN was typed at the prompt"), (None, 1, "gsmmodem send: interrupted")],
    ids=["ctrl-d", "ctrl-c"],
)
def test_leaving_the_pin_prompt_ends_on_a_line_of_its_own(modem_sim, keys, code, message):
    sim = modem_sim("pin", pin=PIN)
    returncode, out, err = run_with_prompted_pin(sim.port, keys)
    assert returncode == code and "Traceback" not in err, err
    assert err.endswith("SIM PIN for %s: \n%s\n" % (sim.port, message)), err
    assert not any(command.startswith("AT+CPIN=") for command in sim.commands)


def test_a_wrong_pin_is_not_shown_either(modem_sim):
    sim = modem_sim("pin", pin=PIN)
    run = run_cli("send", "--verbose", "--port", sim.port, NUMBER, "hello", env=cli_env(GSMMODEM_PIN="7913"))
    assert run.code == 1 and "incorrect password" in run.err
    assert "7913" not in run.out + run.err and "Traceback" not in run.err


def test_without_a_pin_source_or_terminal_the_reason_says_where_to_give_it(modem_sim):
    sim = modem_sim("pin", pin=PIN)
    run = run_cli("send", "--port", sim.port, NUMBER, "hello")
    assert run.code == 1
    assert run.err.count("\n") == 1 and "SIM PIN required" in run.err and "GSMMODEM_PIN" in run.err


@pytest.mark.parametrize(
    "stdin, argument, text",
    [
        (b"from standard input\n", [], "from standard input"),
        (b"a dash reads standard input\r\n", ["-"], "a dash reads standard input"),
        ("Диск заполнен 🔥\n".encode(), [], "Диск заполнен 🔥"),
        (b"two lines\nof text\n", [], "two lines\nof text"),
        (b"", ["as an argument"], "as an argument"),
    ],
    ids=["stdin", "dash", "utf-8", "multi-line", "argument"],
)
def test_text_sources(modem_sim, stdin, argument, text):
    sim = modem_sim()
    run = run_cli("send", "--port", sim.port, NUMBER, *argument, stdin=stdin, env=cli_env(LC_ALL="C.UTF-8"))
    assert run.code == 0, run
    assert sim.wait_for_messages(1)[0]["text"] == text
    assert run.out.startswith("sent through %s" % sim.port)


# arguments, standard input, words of the one-line error
USAGE_ERRORS = [
    pytest.param(["+4915112345678;ATD+155501;", "x"], b"", "invalid destination number", id="hostile-number"),
    pytest.param(["+49 151 1234", "x"], b"", "invalid destination number", id="malformed-number"),
    pytest.param([NUMBER, ""], b"", "the text is empty", id="empty-text"),
    pytest.param([NUMBER], b"\n", "the text is empty", id="empty-stdin"),
    pytest.param([NUMBER, b"caf\xe9"], b"", "not valid in the terminal's encoding", id="undecodable-argument"),
    pytest.param([NUMBER], b"caf\xe9\n", "not valid utf-8", id="undecodable-stdin"),
    pytest.param(["--pin-file", "/nonexistent/pin", NUMBER, "x"], b"", "cannot read the PIN file", id="pin-file-missing"),
    pytest.param(["--pin-file", "PINFILE", NUMBER, "x"], b"", "not 4 to 8 digits", id="pin-file-not-digits"),
    pytest.param(["--pin", "1234", NUMBER, "x"], b"", "PIN is never taken from the command line", id="pin-abbreviated"),
    pytest.param(["--tim", "5", NUMBER, "x"], b"", "unrecognized arguments: --tim", id="option-abbreviated"),
    pytest.param(["--timeout", "0", NUMBER, "x"], b"", "expected a number of seconds", id="zero-timeout"),
]


@pytest.mark.parametrize("arguments, stdin, words", USAGE_ERRORS)
def test_usage_errors_exit_2_and_touch_no_port(modem_sim, tmp_path, arguments, stdin, words):
    pin_file = tmp_path / "pin"
    pin_file.write_text("12ab\n")
    arguments = [str(pin_file) if argument == "PINFILE" else argument for argument in arguments]
    sim = modem_sim()
    run = run_cli("send", "--port", sim.port, *arguments, stdin=stdin, env=cli_env(LC_ALL="C.UTF-8"))
    assert run.code == 2, run
    assert words in run.err and "Traceback" not in run.err and run.out == ""
    assert sim.commands == []


@pytest.mark.parametrize(
    "arguments",
    [[NUMBER, "x", "--pin", PIN], [NUMBER, "x", "--pin=" + PIN], ["--pin", PIN, NUMBER, "x"]],
    ids=["at-the-end", "with-equals", "in-front"],
)
def test_a_pin_on_the_command_line_is_refused_without_repeating_it(modem_sim, arguments):
    sim = modem_sim("pin", pin=PIN)
    run = run_cli("send", "--port", sim.port, *arguments)
    assert run.code == 2 and PIN not in run.out + run.err, run
    assert "gsmmodem send: error: --pin: " in run.err and "GSMMODEM_PIN" in run.err
    assert sim.commands == []


@pytest.mark.parametrize("name", ["sca", "iden"])
def test_commands_are_never_abbreviated(name):
    run = run_cli(name)
    assert run.code == 2 and "invalid choice" in run.err


@pytest.mark.parametrize(
    "scenario, options, words",
    [
        ("no-sim", {}, "SIM not inserted"),
        ("denied", {}, "registration denied"),
        ("cms-500", {}, "+CMS ERROR: 500"),
    ],
)
def test_not_sent_exits_1_with_one_line(modem_sim, scenario, options, words):
    sim = modem_sim(scenario, **options)
    run = run_cli("send", "--port", sim.port, NUMBER, "hello")
    assert run.code == 1 and run.out == ""
    assert run.err.startswith("gsmmodem send: not sent: ") and run.err.count("\n") == 1 and words in run.err


def test_a_port_that_cannot_be_opened_is_explained_as_scan_does(tmp_path):
    port = str(tmp_path / "ttyUSB9")
    run = run_cli("send", "--port", port, NUMBER, "hello")
    assert run.code == 1 and run.out == ""
    assert run.err == "gsmmodem send: not sent: %s: no such device; fix: %s\n" % (
        port, "check that the modem is plugged in and which ports it made (dmesg)"
    )


@pytest.mark.slow
def test_timeout_bounds_the_whole_command(modem_sim):
    sim = modem_sim("searching-forever")
    run = run_cli("send", "--timeout", "1", "--port", sim.port, NUMBER, "hello")
    # The driver's own wait ends just before the command's deadline, so its reason is the one shown.
    assert run.code == 1 and re.search(r"no network coverage within 0\.\d s", run.err), run
    assert sim.messages == []


@pytest.fixture
def module_settings(monkeypatch):
    """Lets a test rebind sms_relay.send_sms names; the originals come back afterwards."""
    for name in ("PIN", "GsmModem", "serial_ports"):
        monkeypatch.setattr(sms, name, getattr(sms, name))
    return monkeypatch


def test_without_port_it_goes_through_send_sms(modem_sim, module_settings, capsys):
    silent_free, modem = modem_sim("no-sim"), modem_sim("pin", pin=PIN)
    module_settings.setattr(sms, "serial_ports", lambda: [silent_free.port, modem.port])
    module_settings.setenv("GSMMODEM_PIN", PIN)
    assert cli_main.main(["send", NUMBER, "through send_sms"]) == 0
    assert modem.wait_for_messages(1)[0]["text"] == "through send_sms"
    assert capsys.readouterr().out == "sent (status en route)\n"
    assert sms.PIN == PIN  # configured by rebinding, as a program would


@pytest.mark.parametrize(
    "scenarios, words",
    [([], "no serial port could be opened"), (["no-sim"], "(SIM not inserted) (gsmmodem scan shows every port)")],
    ids=["no-port", "no-modem-connects"],
)
def test_send_sms_failing_exits_1_with_the_reason(modem_sim, module_settings, capsys, scenarios, words):
    ports = [modem_sim(scenario).port for scenario in scenarios]
    module_settings.setattr(sms, "serial_ports", lambda: ports)
    assert cli_main.main(["send", NUMBER, "nowhere"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("gsmmodem send: not sent: ") and words in err and err.count("\n") == 1


def test_without_the_extension_the_driver_tries_the_ports_in_order(modem_sim, monkeypatch, tmp_path, capsys):
    no_sim, modem = modem_sim("no-sim"), modem_sim()
    monkeypatch.setattr(send_module, "sms_relay_installed", lambda: False)
    monkeypatch.setattr(send_module, "candidate_ports", lambda: [str(tmp_path / "ttyUSB0"), no_sim.port, modem.port])
    assert cli_main.main(["send", NUMBER, "through the driver"]) == 0
    assert capsys.readouterr().out.startswith("sent through %s" % modem.port)
    assert modem.wait_for_messages(1)[0]["text"] == "through the driver" and no_sim.messages == []


@pytest.mark.parametrize(
    "options, timeout, code, words",
    [
        ({"report": "delivered"}, "20", 0, "delivered"),
        ({"report": "failed"}, "20", 3, "delivery failed"),
        ({"report": "never"}, "1.5", 3, "no delivery report within"),
    ],
    ids=["delivered", "failed", "unconfirmed"],
)
def test_report_exit_codes(modem_sim, options, timeout, code, words):
    """--report waits for the network's status report; the message goes out exactly once."""
    sim = modem_sim(report_delay=0.05, **options)
    run = run_cli("send", "--report", "--timeout", timeout, "--port", sim.port, NUMBER, "x")
    assert run.code == code, run
    assert words in run.out and "Traceback" not in run.err
    assert len(sim.wait_for_messages(1)) == 1
    assert sum(command.startswith("AT+CMGS") for command in sim.commands) == 1


def test_report_refused_where_the_driver_cannot_wait(modem_sim, monkeypatch, capsys):
    sim = modem_sim()
    monkeypatch.setattr(driver, "DELIVERY_REPORTS", False)
    assert cli_main.main(["send", "--report", "--port", sim.port, NUMBER, "x"]) == 2
    assert "cannot wait for delivery reports" in capsys.readouterr().err
    assert not any(command.startswith("AT+CMGS") for command in sim.commands)


@pytest.mark.parametrize(
    "scenario, reached, code, words",
    [
        ("silent", b"-> AT", 1, "gsmmodem send: interrupted"),
        ("ok", b"sent 1 part(s)", 3, "sent through %s, but interrupted before a delivery report came"),
    ],
    ids=["before-sending", "waiting-for-the-report"],
)
def test_ctrl_c_says_whether_the_message_went_out(modem_sim, scenario, reached, code, words):
    """Ctrl-C while the report is awaited must not claim "not sent": a caller would send again."""
    sim = modem_sim(scenario, report="never")
    process = subprocess.Popen(
        [sys.executable, "-m", "gsmmodem", "send", "--verbose", "--report", "--port", sim.port, NUMBER, "x"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env(),
    )
    try:
        read_until(process.stderr.fileno(), reached)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    last_line = (out or err).decode().splitlines()[-1]  # the outcome: stdout once sent, else stderr
    assert process.returncode == code, last_line
    assert last_line == (words % sim.port if "%s" in words else words)
    assert b"Traceback" not in err


@pytest.mark.parametrize("stop", [KeyboardInterrupt, send_module.CommandTimedOut], ids=["ctrl-c", "timeout"])
@pytest.mark.parametrize(
    "options, words",
    [([], "sent through %s (reference 0)"), (["--report"], "sent through %s and delivered")],
    ids=["plain", "report"],
)
def test_a_stop_once_the_message_is_out_still_says_sent(modem_sim, monkeypatch, capsys, stop, options, words):
    """Ctrl-C or --timeout as the port is being closed, after sendSms returned: the message is out."""
    sim = modem_sim(report_delay=0.0)
    close = driver.GsmModem.close
    stops = [stop]

    def close_then_stop(self):
        close(self)
        if stops:
            raise stops.pop()()

    monkeypatch.setattr(driver.GsmModem, "close", close_then_stop)
    assert cli_main.main(["send", *options, "--timeout", "20", "--port", sim.port, NUMBER, "x"]) == 0
    assert capsys.readouterr().out == words % sim.port + "\n"
    assert len(sim.wait_for_messages(1)) == 1


def test_a_reader_that_went_away_does_not_turn_sent_into_not_sent(modem_sim):
    """``gsmmodem send ... | head -0``: the message is out, and the exit code must say so."""
    sim = modem_sim()
    process = subprocess.Popen(
        [sys.executable, "-m", "gsmmodem", "send", "--port", sim.port, NUMBER, "x"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cli_env(),
    )
    process.stdout.close()
    try:
        err = process.communicate(timeout=30)[1]
    finally:
        process.kill()
    assert process.returncode == 0 and err == b""
    assert len(sim.wait_for_messages(1)) == 1


def test_a_refused_pin_is_not_tried_on_the_next_port(modem_sim, monkeypatch, capsys):
    """The ports of one USB modem share its SIM: each wrong try would use up one of its attempts."""
    first, second = modem_sim("pin", pin=PIN), modem_sim("pin", pin=PIN)
    monkeypatch.setattr(send_module, "sms_relay_installed", lambda: False)
    monkeypatch.setattr(send_module, "candidate_ports", lambda: [first.port, second.port])
    monkeypatch.setenv("GSMMODEM_PIN", "9999")
    assert cli_main.main(["send", NUMBER, "x"]) == 1
    err = capsys.readouterr().err
    assert "incorrect password" in err and "not tried on the other ports" in err
    assert "9999" not in err and err.count("\n") == 1
    assert 'AT+CPIN="9999"' in first.commands and second.commands == []


def test_send_sms_going_on_to_the_next_port_does_not_try_a_refused_pin_again(modem_sim, module_settings, capsys):
    first, second = modem_sim("pin", pin=PIN), modem_sim("pin", pin=PIN)
    module_settings.setattr(sms, "serial_ports", lambda: [first.port, second.port])
    module_settings.setenv("GSMMODEM_PIN", "9999")
    assert cli_main.main(["send", NUMBER, "x"]) == 1
    err = capsys.readouterr().err
    assert "%s: AT+CPIN=\"****\" failed: +CME ERROR: 16" % first.port in err and "not tried on the other ports" in err
    assert "9999" not in err
    assert 'AT+CPIN="9999"' in first.commands and not any("9999" in command for command in second.commands)
