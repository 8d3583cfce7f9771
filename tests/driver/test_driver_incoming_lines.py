"""Received-message indications among the lines of a scripted modem: inside the answers
to other commands, beside status reports, cut short or malformed, and reads that fail."""

import pytest
from driver_fakes import ScriptedSerial, open_scripted

from gsmmodem.modem import GsmModem
from modemsim.incoming import check_delivery, deliver_tpdus

OK = b"\r\nOK\r\n"
NUMBER = "+4915112345678"
REPORT = "06050D91945111325476F8" + "62211312000040" * 2 + "00"  # delivered, reference 5


def message(text):
    """(TPDU length, PDU with an empty service centre part) of a one-part message."""
    [tpdu] = deliver_tpdus(check_delivery({"from": NUMBER, "text": text, "scts": "2026-12-31T21:00:00+01:00"}), 0)
    return len(tpdu), "00" + tpdu.hex().upper()


def cmt(text):
    length, pdu = message(text)
    return b"\r\n+CMT: ,%d\r\n%s\r\n" % (length, pdu.encode())


def cmgr(text):
    length, pdu = message(text)
    return b"\r\n+CMGR: 0,,%d\r\n%s\r\n" % (length, pdu.encode()) + OK


@pytest.fixture
def scripted(monkeypatch):
    """``scripted(**answers)``: a connected GsmModem over a scripted modem that stores messages
    and reports under the phase 2+ service, its indications on; (modem, serial)."""
    modems = []

    def start(**answers):
        script = {
            "AT": OK, "ATE0": OK, "AT+CMEE=1": OK, "AT+CPIN?": b"\r\n+CPIN: READY\r\n" + OK, "AT+CMGF=0": OK,
            "AT+CSMS=1": b"\r\n+CSMS: 1,1,1\r\n" + OK, "AT+CSMS?": b"\r\n+CSMS: 1,1,1,1\r\n" + OK,
            "AT+CNMI=2,1,0,0,0": OK, "AT+CNMI=2,1,0,2,0": OK, 'AT+CPMS="SM"': b"\r\n+CPMS: 1,30,1,30,1,30\r\n" + OK,
            "AT+CNMA": OK, "AT+CMGD=1": OK, "AT+CMGD=2": OK,
        }
        script.update(answers)
        serial = ScriptedSerial(script)
        open_scripted(monkeypatch, serial)
        modem = GsmModem("/dev/pts/fake", command_timeout=0.2)
        modems.append(modem)
        modem.connect()
        assert modem.pollIncoming(0) == []
        return modem, serial

    yield start
    for modem in modems:
        modem.close()


def test_a_routed_message_inside_the_answer_to_a_read(scripted):
    modem, serial = scripted(**{"AT+CMGR=1": cmgr("stored")[:-len(OK)] + cmt("routed") + OK})
    serial.push(b'\r\n+CMTI: "SM",1\r\n')
    received = modem.pollIncoming(1)
    assert sorted(sms.text for sms in received) == ["routed", "stored"]
    assert "AT+CNMA" not in serial.lines and "AT+CMGD=1" not in serial.lines  # not before it is kept
    for sms in received:
        modem.confirmIncoming(sms)
    assert serial.lines.count("AT+CNMA") == 1 and serial.lines.count("AT+CMGD=1") == 1


def test_reports_and_messages_interleaved(scripted):
    refused = b"\r\n+CMS ERROR: 303\r\n"  # a modem that routes reports only
    modem, serial = scripted(**{"AT+CNMI=2,1,0,2,0": refused, "AT+CNMI=1,1,0,2,0": refused, "AT+CNMI=2,1,0,1,0": OK})
    modem.pollStatusReports(0)  # both on now: messages stored, reports routed
    serial.push(b"\r\n+CDS: 26\r\n" + REPORT.encode() + b"\r\n" + cmt("between") + b"\r\n+CDS: 26\r\n" + REPORT.encode() + b"\r\n")
    [sms] = modem.pollIncoming(1)
    assert sms.text == "between"
    assert [report.reference for report in modem.pollStatusReports(0)] == [5, 5]
    assert "AT+CNMI=2,1,0,1,0" in serial.lines and serial.lines.count("AT+CNMA") == 2  # each report acknowledged


@pytest.mark.parametrize(
    "lines",
    [
        b"\r\n+CMT: ,24\r\n0405ZZ\r\n",  # a PDU line that is no hex
        b"\r\n+CMT: ,26\r\n" + b"00" + REPORT.encode() + b"\r\n",  # a status report under +CMT
    ],
    ids=["not-hex", "not-a-deliver"],
)
def test_a_routed_message_that_cannot_be_read_is_acknowledged_and_dropped(scripted, lines):
    modem, serial = scripted()
    serial.push(lines + cmt("after it"))
    [sms] = modem.pollIncoming(1)
    assert sms.text == "after it"
    modem.confirmIncoming(sms)
    # The modem waits for an acknowledgement of each before it sends the next.
    assert serial.lines.count("AT+CNMA") == (2 if b"ZZ" not in lines else 1)


@pytest.mark.parametrize(
    "answer, reads",
    [(b"\r\n+CMS ERROR: 321\r\n", 1), (None, 3)],
    ids=["empty-index-once", "silent-tried-thrice"],
)
def test_a_read_that_fails(scripted, answer, reads):
    answers = {} if answer is None else {"AT+CMGR=2": answer}
    modem, serial = scripted(**answers)
    serial.push(b'\r\n+CMTI: "SM",2\r\n')
    for _ in range(4):
        assert modem.pollIncoming(0) == []
    assert serial.lines.count("AT+CMGR=2") == reads


def test_an_unreadable_indication_is_dropped(scripted):
    modem, serial = scripted(**{"AT+CMGR=1": cmgr("fine")})
    serial.push(b'\r\n+CMTI: "S;M",1\r\n+CMTI: "SM",99999999999\r\n+CMTI: "SM",1\r\n')
    [sms] = modem.pollIncoming(1)
    assert sms.text == "fine"
    assert [line for line in serial.lines if line.startswith("AT+CPMS=") and line != "AT+CPMS=?"] == ['AT+CPMS="SM"']


def test_an_entry_announced_while_others_are_read_is_noted_before_it_is_read(scripted):
    # The +CMTI of entry 2 comes inside the answer to the read of entry 1: it is noted (for a caller
    # that keeps what it was told of across a stop) before its own read, as entry 1 was.
    modem, serial = scripted(**{"AT+CMGR=1": b'\r\n+CMTI: "SM",2\r\n' + cmgr("first"), "AT+CMGR=2": cmgr("second")})
    events = []
    modem._receiver.note_entries = lambda entries: events.append(("noted", list(entries)))
    original = serial.write

    def write(data):
        if data.startswith(b"AT+CMGR="):
            events.append(("read", int(data[len(b"AT+CMGR="):].strip())))
        return original(data)

    serial.write = write
    serial.push(b'\r\n+CMTI: "SM",1\r\n')
    received = modem.pollIncoming(0.2) + modem.pollIncoming(0.2)
    assert sorted(sms.text for sms in received) == ["first", "second"]
    assert events == [("noted", [("SM", 1)]), ("read", 1), ("noted", [("SM", 2)]), ("read", 2)]
