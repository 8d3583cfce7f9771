"""Command and answer handling against a scripted port that misbehaves like real modems do."""

import time

import pytest
from driver_fakes import Later, at_port

from gsmmodem.atport import Command
from gsmmodem.exceptions import (
    CmeError,
    CmsError,
    CommandError,
    GsmModemException,
    IncorrectPinError,
    PinRequiredError,
    SmscNumberUnknownError,
    TimeoutException,
)

CSQ_ANSWERS = [
    pytest.param(b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n", id="plain"),
    pytest.param(b"AT+CSQ\r\r\n+CSQ: 21,99\r\n\r\nOK\r\n", id="echo"),
    pytest.param(b"at+csq\r\r\n+CSQ: 21,99\r\n\r\nOK\r\n", id="echo-lower-case"),
    pytest.param(b"\r+CSQ: 21,99\r\rOK\r", id="cr-only"),
    pytest.param(b"\n+CSQ: 21,99\n\nOK\n", id="lf-only"),
    pytest.param(
        b'\r\nRING\r\n\r\n+CMTI: "SM",3\r\n' + b"\r\n^RSSI:17\r\n" * 20 + b"\r\n+CSQ: 21,99\r\n"
        b"\r\n+CREG: 1\r\n\r\nOK\r\n",
        id="unsolicited-codes",
    ),
    pytest.param(b"\xff\xfe\x00\x80noise\r\n+CSQ: 21,99\r\n\x00\x00\r\nOK\r\n", id="noise"),
]


@pytest.mark.parametrize("chunk", [4096, 1], ids=["whole", "byte-by-byte"])
@pytest.mark.parametrize("answer", CSQ_ANSWERS)
def test_answer_lines_are_picked_out(answer, chunk):
    port, _ = at_port({"AT+CSQ": answer}, chunk=chunk)
    assert port.command(Command("AT+CSQ"), 1.0, "+CSQ:") == ["+CSQ: 21,99"]


@pytest.mark.parametrize(
    "answer, error_class, type_, code",
    [
        (b"\r\n+CME ERROR: 10\r\n", CmeError, "CME", 10),
        (b"\r\n+CME ERROR:58\r\n", CmeError, "CME", 58),  # no space after the colon
        (b"\r\n+CME ERROR: 16\r\n", IncorrectPinError, "CME", 16),
        (b"\r\n+CME ERROR: SIM PIN required\r\n", PinRequiredError, "CME", 11),  # verbose form
        (b"\r\n+CMS ERROR: 330\r\n", SmscNumberUnknownError, "CMS", 330),
        (b"\r\n+CMS ERROR: 500\r\n", CmsError, "CMS", 500),
        (b"\r\nERROR\r\n", CommandError, None, None),
        (b"\r\nCOMMAND NOT SUPPORT\r\n", CommandError, None, None),
    ],
    ids=["cme-10", "cme-58-no-space", "cme-16", "cme-verbose", "cms-330", "cms-500", "error", "not-support"],
)
def test_error_result_codes(answer, error_class, type_, code):
    port, _ = at_port({"AT+CPIN?": answer})
    with pytest.raises(error_class) as raised:
        port.command(Command("AT+CPIN?"), 1.0, "+CPIN:")
    assert type(raised.value) is error_class
    assert (raised.value.command, raised.value.type, raised.value.code) == ("AT+CPIN?", type_, code)
    assert str(raised.value).startswith("/dev/pts/fake: AT+CPIN? failed")


@pytest.mark.parametrize(
    "busy",
    [b"\r\n+CME ERROR: 14\r\n", b"\r\n+CME ERROR: 515\r\n", b"\r\n+CMS ERROR: 314\r\n", b"\r\n+CMS ERROR: 515\r\n"],
    ids=["cme-14", "cme-515", "cms-314", "cms-515"],
)
def test_busy_answers_are_retried_briefly(busy):
    port, serial = at_port({"AT+CMGF=0": [busy, busy, b"\r\nOK\r\n"]})
    assert port.command(Command("AT+CMGF=0"), 1.0, busy_timeout=3.0) == []
    assert serial.lines == ["AT+CMGF=0"] * 3


def test_busy_answer_without_retry_time_is_an_error():
    port, serial = at_port({"AT+CMGF=0": [b"\r\n+CME ERROR: 14\r\n", b"\r\nOK\r\n"]})
    with pytest.raises(CmeError) as raised:
        port.command(Command("AT+CMGF=0"), 1.0, busy_timeout=0.0)
    assert raised.value.code == 14
    assert serial.lines == ["AT+CMGF=0"]


def test_busy_retries_stop_at_their_deadline():
    port, serial = at_port({"AT+CMGF=0": b"\r\n+CME ERROR: 14\r\n"})
    started = time.monotonic()
    with pytest.raises(CmeError):
        port.command(Command("AT+CMGF=0"), 1.0, busy_timeout=0.5)
    assert time.monotonic() - started < 3.0
    assert 2 <= len(serial.lines) <= 6


def test_no_final_code_times_out_with_what_was_seen():
    port, _ = at_port({"AT+CSQ": b"\r\n^RSSI:17\r\n+CSQ: 21,99\r\n"})
    started = time.monotonic()
    with pytest.raises(TimeoutException) as raised:
        port.command(Command("AT+CSQ"), 0.3, "+CSQ:")
    assert 0.3 <= time.monotonic() - started < 2.0
    assert raised.value.data == ["+CSQ: 21,99", "^RSSI:17"]
    # The answer came; what never came is the code that ends it.
    assert str(raised.value).startswith("/dev/pts/fake: no final result code after the answer to AT+CSQ within 0.3 s")


def test_stale_input_is_not_taken_for_the_answer():
    # A late OK of an earlier command must not answer this one.
    port, serial = at_port({})
    serial.push(b"\r\nOK\r\n")
    with pytest.raises(TimeoutException):
        port.command(Command("AT+CMGF=0"), 0.2)


def test_secret_command_is_hidden_in_errors():
    secret = Command('AT+CPIN="8642"', shown='AT+CPIN="****"')
    assert "8642" not in repr(secret)
    port, serial = at_port({'AT+CPIN="8642"': [b'AT+CPIN="8642"\r\r\n+CME ERROR: 16\r\n', b'AT+CPIN="8642"\r']})
    with pytest.raises(IncorrectPinError) as wrong:
        port.command(secret, 1.0)
    with pytest.raises(TimeoutException) as silent:
        port.command(secret, 0.2)
    assert serial.lines == ['AT+CPIN="8642"'] * 2  # the real PIN went to the modem
    for error in (wrong.value, silent.value):
        assert "8642" not in str(error) and "8642" not in repr(error)
        assert 'AT+CPIN="****"' in str(error)
    assert silent.value.data is None


@pytest.mark.parametrize(
    "prompt",
    [
        b"\r\n> ",
        b">",
        b"AT+CMGS=10\r\r\n> ",  # echo before the prompt
        b"\r\nRING\r\n\r\n> ",  # an unsolicited code first
        b"\r\n>\r\n",  # a prompt sent as a line
    ],
    ids=["crlf", "bare", "after-echo", "after-ring", "as-a-line"],
)
@pytest.mark.parametrize("chunk", [4096, 1], ids=["whole", "byte-by-byte"])
def test_submit_writes_the_pdu_after_the_prompt(prompt, chunk):
    port, serial = at_port(
        {"AT+CMGS=10": prompt, "<pdu>": b"\r\n+CMTI: \"SM\",1\r\n\r\n+CMGS: 42\r\n\r\nOK\r\n"}, chunk=chunk
    )
    assert port.submit(10, "00ABCDEF", 1.0, 1.0) == ["+CMGS: 42"]
    assert serial.lines == ["AT+CMGS=10", "00ABCDEF"]
    assert serial.written.endswith(b"00ABCDEF\x1a")


def test_no_prompt_sends_esc_and_times_out():
    port, serial = at_port({"AT+CMGS=10": b"", "<esc>": b"\r\nOK\r\n"})
    with pytest.raises(TimeoutException, match="prompt"):
        port.submit(10, "00ABCDEF", 0.2, 1.0)
    assert serial.written == b"AT+CMGS=10\r\x1b"


def _interrupt():
    raise KeyboardInterrupt


def test_a_late_answer_to_esc_is_not_taken_for_the_next_commands():
    # Were the OK that ESC earns read after the next command's flush, that command and every
    # one after it would take the answer before its own.
    port, serial = at_port({
        "AT+CMGS=10": b"\r\n> ",
        "<esc>": Later(0.3, b"\r\nOK\r\n"),
        "AT+CSQ": Later(0.5, b"\r\n+CSQ: 21,99\r\n\r\nOK\r\n"),
    })
    with pytest.raises(KeyboardInterrupt):
        port.submit(10, "00ABCDEF", 0.2, 1.0, before_body=_interrupt)
    assert port.command(Command("AT+CSQ"), 1.0, "+CSQ:") == ["+CSQ: 21,99"]
    assert serial.lines == ["AT+CMGS=10", "AT+CSQ"]


def test_a_modem_silent_to_esc_costs_a_bounded_wait():
    port, _ = at_port({"AT+CMGS=10": b"\r\n> "})
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        port.submit(10, "00ABCDEF", 0.2, 1.0, before_body=_interrupt)
    assert time.monotonic() - started < 5.0  # a guard against waiting for ever, not a speed check


@pytest.mark.parametrize(
    "answers, error_class, code",
    [
        ({"AT+CMGS=10": b"\r\n+CMS ERROR: 304\r\n"}, CmsError, 304),
        ({"AT+CMGS=10": b"\r\n> ", "<pdu>": b"\r\n+CMS ERROR: 38\r\n"}, CmsError, 38),
        ({"AT+CMGS=10": b"\r\n> ", "<pdu>": b"\r\n+CMS ERROR: 330\r\n"}, SmscNumberUnknownError, 330),
    ],
    ids=["before-prompt-304", "after-pdu-38", "after-pdu-330"],
)
def test_submission_errors(answers, error_class, code):
    port, _ = at_port(answers)
    with pytest.raises(error_class) as raised:
        port.submit(10, "00ABCDEF", 1.0, 1.0)
    assert raised.value.code == code


def test_busy_before_the_prompt_is_retried_but_not_after_the_pdu():
    # Before the prompt nothing was sent; after the PDU a repeat could send it twice.
    port, serial = at_port(
        {"AT+CMGS=10": [b"\r\n+CMS ERROR: 515\r\n", b"\r\n> ", b"\r\n> "], "<pdu>": b"\r\n+CMS ERROR: 515\r\n"}
    )
    with pytest.raises(CmsError):
        port.submit(10, "00ABCDEF", 1.0, 1.0, busy_timeout=3.0)
    assert serial.lines == ["AT+CMGS=10", "AT+CMGS=10", "00ABCDEF"]


def test_ok_without_prompt_is_an_error():
    port, _ = at_port({"AT+CMGS=10": b"\r\nOK\r\n"})
    with pytest.raises(GsmModemException, match="without a '> ' prompt"):
        port.submit(10, "00ABCDEF", 1.0, 1.0)


def test_probe_gives_up_after_its_tries():
    port, serial = at_port({})
    started = time.monotonic()
    with pytest.raises(TimeoutException, match=r"no answer to AT \(3 tries in 0.6 s\)"):
        port.probe(0.6)
    assert time.monotonic() - started < 3.0
    # The later tries lead with ESC, which cancels a prompt an earlier client left open.
    assert serial.written == b"AT\r\x1bAT\r\x1bAT\r"


def test_probe_names_a_port_that_only_echoes():
    port, _ = at_port({"AT": b"AT\r"})
    with pytest.raises(TimeoutException, match="echoes"):
        port.probe(0.3)


@pytest.mark.parametrize("answer", [b"\r\nOK\r\n", b"\r\nERROR\r\n"], ids=["ok", "error"])
def test_probe_accepts_any_final_code(answer):
    port, serial = at_port({"AT": answer})
    port.probe(1.0)
    assert serial.lines == ["AT"]


def test_probe_answered_on_a_later_try_drops_late_answers():
    # The first AT is answered only after its try gave up, while the second try
    # is answered at once: the late OK must not be taken as the next command's answer.
    late_ok = Later(0.35, b"\r\nOK\r\n")
    port, serial = at_port(
        {"AT": [late_ok, b"\r\nOK\r\n"], "AT+CMGF=0": Later(0.2, b"\r\nERROR\r\n")}
    )
    port.probe(0.6)  # tries of 0.2 s: the first gives up at 0.2 s, the late OK comes at 0.35 s
    with pytest.raises(CommandError):
        port.command(Command("AT+CMGF=0"), 1.0)
