"""What a faulty or hostile modem can send stays harmless: numbers no field holds are
unreadable answers (never a bare ValueError), a line that never ends costs bounded
memory, and its control characters never reach a person's terminal raw."""

import logging
import re

import pytest
from driver_fakes import Later, ScriptedSerial, at_port, open_scripted

import gsmmodem.modem
from gsmmodem.answers import (
    iccid,
    length_field,
    message_reference,
    message_service,
    pin_attempts_left,
    registration_status,
    signal_rssi,
)
from gsmmodem.atport import READ_LIMIT, Command
from gsmmodem.exceptions import CmeError, GsmModemException, TimeoutException
from gsmmodem.lines import MAX_LINE, LineBuffer
from gsmmodem.modem import GsmModem
from gsmmodem.reports import ReportInbox
from gsmmodem.status_report import MalformedReport, decode_status_report

# Past the 4300 digits from which int() of a str raises ValueError (Python 3.11+).
HUGE = "9" * 5000
# Through the port a line longer than MAX_LINE never reaches a reader; this one does.
LONG = "9" * 4000
OK = b"\r\nOK\r\n"


@pytest.mark.parametrize(
    "read, lines",
    [
        (signal_rssi, ["+CSQ: %s,99" % HUGE]),
        (signal_rssi, ["+CSQ: 256,99"]),
        (registration_status, ["+CREG: 0,%s" % HUGE]),
        (registration_status, ["+CREG: %s,1" % HUGE]),
        (message_reference, ["+CMGS: %s" % HUGE]),
        (message_reference, ["+CMGS: 256"]),
        (message_service, ["+CSMS: %s,1,1,1" % HUGE]),
        (lambda lines: length_field(lines[0], "+CDS:"), ["+CDS: %s" % HUGE]),
        (lambda lines: length_field(lines[0], "+CMGR:"), ["+CMGR: 0,,%s" % HUGE]),
        (pin_attempts_left, ["+CPINR: SIM PIN,%s,3" % HUGE]),
        (pin_attempts_left, ['+QPINC: "SC",%s,10' % HUGE]),
        (pin_attempts_left, ["^CPIN: SIM PIN,,10,%s,10,3" % HUGE]),
        (iccid, ["+CCID: %s" % HUGE]),
    ],
    ids=["csq", "csq-256", "creg-stat", "creg-mode", "cmgs", "cmgs-256", "csms", "cds-length", "cmgr-length",
         "cpinr", "qpinc", "huawei-cpin", "ccid"],
)
def test_a_number_no_field_holds_is_unreadable(read, lines):
    assert read(lines) is None


@pytest.mark.parametrize(
    "lines, found",
    [
        (["+CCID: 89490200001234567890"], "89490200001234567890"),
        (['+ICCID: "8949020000123456789F"'], "8949020000123456789"),
        (["^ICCID: 98940200001234567890"], "98940200001234567890"),
        (["+QCCID: 8949020000123456789f"], "8949020000123456789"),
        (["8949020000123456789"], "8949020000123456789"),  # bare, as AT+CCID on some modems
        (["RING", "+CCID: 89490200001234567890"], "89490200001234567890"),
        (["+CCID: 89490200001234567"], None),  # 17 digits
        (["+CCID: 89490200001234567890123"], None),  # 23 digits
        (["+CCID: 8949020000123456789FF"], None),
        (["+CCID: 89490200001234567\u0668"], None),  # another script's digit
        (["+CCID: 8949 0200 0012 3456 789"], None),
    ],
)
def test_iccid_is_read_strictly(lines, found):
    assert iccid(lines) == found


@pytest.mark.parametrize(
    "lines, left",
    [
        (["+CPINR: SIM PIN,2,3"], 2),
        (['+CPINR: "SIM PIN",1,3'], 1),
        (["+CPINR: SIM PUK,10,10", "+CPINR: SIM PIN,3,3"], 3),
        (['+QPINC: "SC",2,10'], 2),
        (['+QPINC: "P2",1,10'], None),
        (["^CPIN: SIM PIN,,10,1,10,3"], 1),
        (["+CPINR: SIM PIN,-1,3"], None),
    ],
)
def test_pin_attempts_left(lines, left):
    assert pin_attempts_left(lines) == left


def test_an_error_code_of_thousands_of_digits_is_text():
    port, _ = at_port({"AT+CSQ": b"\r\n+CME ERROR: %s\r\n" % LONG.encode()})
    with pytest.raises(CmeError) as raised:
        port.command(Command("AT+CSQ"), 1.0)
    assert isinstance(raised.value.code, str) and len(str(raised.value)) < 200


def test_an_index_of_thousands_of_digits_is_dropped():
    inbox = ReportInbox()
    assert inbox.take('+CDSI: "SR",%s' % HUGE)
    assert inbox.stored == []
    assert inbox.take('+CDSI: "SR",7') and inbox.stored == [("SR", 7)]


def test_a_malformed_report_is_a_driver_error():
    with pytest.raises(GsmModemException):
        decode_status_report("0605", None)
    assert issubclass(MalformedReport, ValueError)  # as before, for those who catch that


def healthy(**changes):
    script = {
        "AT": OK, "ATE0": OK, "AT+CMEE=1": OK, "AT+CPIN?": b"\r\n+CPIN: READY\r\n" + OK, "AT+CMGF=0": OK,
        "AT+CREG?": b"\r\n+CREG: 0,1\r\n" + OK, "AT+CSQ": b"\r\n+CSQ: 21,99\r\n" + OK,
        "AT+CMGS=22": b"\r\n> ", "<pdu>": b"\r\n+CMGS: 7\r\n" + OK,
    }
    script.update(changes)
    return script


@pytest.mark.parametrize(
    "changes, outcome",
    [
        ({"AT+CREG?": b"\r\n+CREG: 0,%s\r\n" % LONG.encode() + OK}, "not registered (+CREG status unreadable)"),
        ({"AT+CSQ": b"\r\n+CSQ: %s,99\r\n" % LONG.encode() + OK}, "no usable signal (+CSQ rssi unreadable)"),
        ({"<pdu>": b"\r\n+CMGS: %s\r\n" % LONG.encode() + OK}, None),
    ],
    ids=["creg", "csq", "cmgs"],
)
def test_the_driver_reads_hostile_numbers_as_unreadable(monkeypatch, changes, outcome):
    serial = ScriptedSerial(healthy(**changes))
    open_scripted(monkeypatch, serial)
    modem = GsmModem("/dev/pts/fake", command_timeout=1.0)
    modem.connect()
    try:
        if outcome is not None:
            with pytest.raises(TimeoutException, match=re.escape(outcome)):
                modem.waitForNetworkCoverage(0.3)
        else:
            modem.waitForNetworkCoverage(1.0)
            assert modem.sendSms("+4915112345678", "started").reference is None
    finally:
        modem.close()


def test_a_line_that_never_ends_is_held_to_the_cap():
    buffer = LineBuffer()
    chunk = b"~" * 65536
    for _ in range(64):  # 4 MiB without a line end
        assert buffer.feed(chunk) == []
        assert len(buffer) <= MAX_LINE
    assert buffer.partial() == ""
    # Its end ends it; the lines after it are read as ever.
    assert buffer.feed(b"~~~\r\n+CSQ: 21,99\r\nOK\r\n") == ["+CSQ: 21,99", "OK"]
    assert len(buffer) == 0


@pytest.mark.parametrize("length, kept", [(MAX_LINE, True), (MAX_LINE + 1, False)])
def test_the_cap_in_one_chunk_and_in_pieces(length, kept):
    line = b"A" * length
    whole, pieces = LineBuffer(), LineBuffer()
    expected = ([line.decode()] if kept else []) + ["OK"]
    assert whole.feed(b"\r\n" + line + b"\r\nOK\r\n") == expected
    got = []
    for start in range(0, length, 1000):
        got += pieces.feed(line[start:start + 1000])
    assert got + pieces.feed(b"\r\nOK\r\n") == expected


def test_an_overlong_line_is_logged_once(caplog):
    caplog.set_level(logging.DEBUG, logger="gsmmodem")
    buffer = LineBuffer("/dev/pts/fake")
    for _ in range(100):
        buffer.feed(b"~" * 1000)
    buffer.feed(b"\r\nOK\r\n")
    assert [record.getMessage() for record in caplog.records] == [
        "/dev/pts/fake: dropping a line longer than any answer (over %d bytes)" % MAX_LINE
    ]


def test_a_flood_before_the_answer_leaves_the_answer_readable():
    flood = b"\r\n" + b"~" * (3 * 1024 * 1024)
    port, serial = at_port({"AT+CSQ": (flood, Later(0.05, b"\r\n+CSQ: 21,99\r\nOK\r\n"))}, chunk=READ_LIMIT * 4)
    assert port.command(Command("AT+CSQ"), 5.0, "+CSQ:") == ["+CSQ: 21,99"]
    assert len(port._buffer) == 0


def test_the_verbose_conversation_shows_control_characters_as_escapes(caplog):
    caplog.set_level(logging.DEBUG, logger="gsmmodem")
    port, _ = at_port({"AT+CGMI": "\r\n\x1b]0;owned\x07\x1b[2JSïmcom\x9b\r\nOK\r\n".encode("utf-8")})
    assert port.command(Command("AT+CGMI"), 1.0, "") == ["\x1b]0;owned\x07\x1b[2JSïmcom\x9b"]
    assert "<- \\x1b]0;owned\\x07\\x1b[2JSïmcom\\x9b" in caplog.text
    assert "\x1b" not in caplog.text and "\x07" not in caplog.text and "\x9b" not in caplog.text


def test_an_error_text_shows_control_characters_as_escapes():
    port, _ = at_port({"AT+CSQ": b"\r\n+CME ERROR: \x1b[2Jgone\r\n"})
    with pytest.raises(CmeError) as raised:
        port.command(Command("AT+CSQ"), 1.0)
    assert raised.value.code == "\x1b[2Jgone"  # kept exact for programs
    assert "\x1b" not in str(raised.value) and "\\x1b[2Jgone" in str(raised.value)
