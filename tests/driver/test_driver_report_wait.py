"""The report wait over a scripted modem: which lines count as our reports, and
what a modem's stray, foreign or malformed reports cannot do."""

import time

import pytest
from driver_fakes import Later, ScriptedSerial

from gsmmodem.atport import AtPort
from gsmmodem.deadline import Deadline
from gsmmodem.exceptions import CommandError, TimeoutException
from gsmmodem.reports import ROUTED, STORED, ReportWatch, _record, enable_reports
from gsmmodem.sms import SentSms
from gsmmodem.status_report import decode_status_report

# A published report on reference 0; ours below use reference 5.
PUBLISHED = "06000B910221815716F2709021510121807090215101718000"
OURS_DELIVERED = "0605" + PUBLISHED[4:]
OURS_FAILED = "0605" + PUBLISHED[4:-2] + "41"
FOREIGN = "0606" + PUBLISHED[4:-2] + "41"
PDU = "0021000B910221815716F20000A80568656C6C6F"


def cds(tpdu, length=None):
    return b"\r\n+CDS: %d\r\n%s\r\n" % (len(tpdu) // 2 if length is None else length, tpdu.encode())


def submit_answer(*later):
    return (b"\r\n+CMGS: 5\r\n\r\nOK\r\n",) + tuple(Later(0.05 * (n + 1), data) for n, data in enumerate(later))


def run(script, tpdu_answer, command_timeout=1.0, wait=1.0):
    """Sets report indications, sends one part answered +CMGS: 5, then waits up to ``wait`` seconds."""
    serial = ScriptedSerial(dict(script, **{"AT+CMGS=20": b"\r\n> ", "<pdu>": tpdu_answer}))
    at = AtPort(serial, "fake")
    route = enable_reports(at, 1.0, 0.0)
    sent = SentSms("+20121875612", "hello", None, [None])
    with ReportWatch(at, route, command_timeout, 0.0) as watch:
        at.submit(20, PDU, 1.0, 1.0)
        sent.references[0] = sent.reference = 5
        watch.collect(sent, 1)
        try:
            watch.wait(sent, Deadline(wait))
        except Exception as error:  # noqa: BLE001 - the test looks at what happened
            return serial, route, sent, error
    return serial, route, sent, None


# A modem that routes reports only: it refuses to store them.
ROUTED_SCRIPT = {
    "AT+CSMS?": b"\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n",
    "AT+CNMI=2,0,0,2,0": b"\r\n+CMS ERROR: 303\r\n",
    "AT+CNMI=1,0,0,2,0": b"\r\n+CMS ERROR: 303\r\n",
    "AT+CNMI=2,0,0,1,0": b"\r\nOK\r\n",
}


@pytest.mark.parametrize(
    "noise",
    [
        cds("ZZ" * 25, 25),  # not hex: the header is dropped, the line is someone else's
        cds(PUBLISHED[:2] + "05" + PUBLISHED[6:], 24),  # TP-MR missing: would read reference 5 one octet off
        cds("0405" + PUBLISHED[4:]),  # an SMS-DELIVER under +CDS
        cds(OURS_FAILED[:-2], 25),  # our reference, cut before TP-ST
        cds(FOREIGN),  # a report on another message
        cds("06050B91" + "1111111111F1" + PUBLISHED[20:-2] + "41"),  # our reference, another recipient
        b"\r\n+CDS: 25\r\n",  # a header whose PDU never comes
    ],
    ids=["not-hex", "no-tp-mr", "wrong-type", "cut-short", "foreign", "other-recipient", "header-alone"],
)
def test_stray_reports_never_settle_the_message(noise):
    serial, route, sent, error = run(ROUTED_SCRIPT, submit_answer(noise, cds(OURS_DELIVERED)))
    assert error is None, error
    assert route.kind == ROUTED and not route.acknowledge
    assert sent.status == SentSms.DELIVERED and sent.report.reference == 5


@pytest.mark.parametrize(
    "address",
    ["0B91" + "0221815716F2", "0B81" + "0221815716F2", "0AA1" + "1012786521", "0081", "0ED0" + "D4F29C0E9A3699"],
    ids=["international", "unknown-type", "national-trunk-prefix", "empty", "alphanumeric"],
)
def test_the_recipient_may_come_back_in_another_form(address):
    """+20121875612 as the network may write it back, or no number to go by."""
    ours = "0605" + address + PUBLISHED[20:-2] + "41"
    serial, route, sent, error = run(ROUTED_SCRIPT, submit_answer(cds(ours)))
    assert error is None and sent.status == SentSms.FAILED


def test_a_stray_failure_report_alone_is_no_answer():
    serial, route, sent, error = run(ROUTED_SCRIPT, submit_answer(cds(FOREIGN), cds(OURS_FAILED[:-2], 25)))
    assert type(error).__name__ == "TimeoutException" and error.sentSms is sent
    assert sent.report is None and sent.status == SentSms.ENROUTE


def test_a_timeout_after_a_temporary_error_names_the_reference_still_open():
    ours_pending = OURS_DELIVERED[:-2] + "21"  # the centre is still trying
    serial, route, sent, error = run(ROUTED_SCRIPT, submit_answer(cds(ours_pending)), wait=0.3)
    assert isinstance(error, TimeoutException) and error.sentSms is sent
    assert sent.report.outcome == "pending" and "(reference(s) 5 still unconfirmed)" in str(error), error


def test_a_report_in_the_same_read_as_the_submission_answer_counts():
    serial, route, sent, error = run(ROUTED_SCRIPT, (b"\r\n+CMGS: 5\r\n\r\nOK\r\n" + cds(OURS_FAILED),))
    assert error is None and sent.status == SentSms.FAILED


def test_phase_2_plus_reports_are_acknowledged_one_by_one():
    script = dict(ROUTED_SCRIPT, **{"AT+CSMS?": b"\r\n+CSMS: 1,1,1,1\r\n\r\nOK\r\n", "AT+CNMA": b"\r\nOK\r\n"})
    serial, route, sent, error = run(script, submit_answer(cds(FOREIGN), cds(OURS_DELIVERED)))
    assert error is None and route.acknowledge
    assert serial.lines.count("AT+CNMA") == 2


STORED_SCRIPT = {
    "AT+CSMS?": b"\r\nERROR\r\n",  # no AT+CSMS: phase 2, nothing to acknowledge
    "AT+CNMI=2,0,0,2,0": b"\r\nOK\r\n",  # stored reports are the first choice
    'AT+CPMS="SR"': b"\r\n+CPMS: 2,30,0,30,0,30\r\n\r\nOK\r\n",
}


def test_stored_reports_are_read_from_the_memory_named_and_only_ours_deleted():
    script = dict(
        STORED_SCRIPT,
        **{
            "AT+CMGR=1": b"\r\n+CMGR: 0,,25\r\n00%s\r\n\r\nOK\r\n" % FOREIGN.encode(),
            "AT+CMGR=2": b"\r\n+CMGR: 0,,25\r\n07911326040000F0%s\r\n\r\nOK\r\n" % OURS_DELIVERED.encode(),
            "AT+CMGD=2": b"\r\nOK\r\n",
        }
    )
    serial, route, sent, error = run(
        script, submit_answer(b'\r\n+CDSI: "SR",1\r\n', b'\r\n+CDSI: "SR",2\r\n')
    )
    assert error is None, error
    assert route.kind == STORED
    assert sent.status == SentSms.DELIVERED and sent.report.smsc == "+31624000000"
    assert serial.lines.count('AT+CPMS="SR"') == 1
    assert "AT+CMGD=1" not in serial.lines and "AT+CMGD=2" in serial.lines


@pytest.mark.parametrize(
    "later, status",
    [((), SentSms.ENROUTE), ((b'\r\n+CDSI: "SR",2\r\n',), SentSms.DELIVERED)],
    ids=["alone", "ours-after-it"],
)
def test_a_stored_report_the_modem_never_reads_out_leaves_the_message_sent(later, status):
    """AT+CMGR=1 goes unanswered: the message was sent all the same, and the wait keeps its deadline."""
    script = dict(
        STORED_SCRIPT,
        **{"AT+CMGR=2": b"\r\n+CMGR: 0,,25\r\n00%s\r\n\r\nOK\r\n" % OURS_DELIVERED.encode(), "AT+CMGD=2": b"\r\nOK\r\n"}
    )
    started = time.monotonic()
    serial, route, sent, error = run(
        script, submit_answer(b'\r\n+CDSI: "SR",1\r\n', *later), command_timeout=0.3 if later else 30.0
    )
    assert "AT+CMGR=1" in serial.lines and sent.status == status
    if status == SentSms.ENROUTE:
        # Not "no answer to AT+CMGR=1" with no message: a caller would take that for "not sent" and send again.
        assert isinstance(error, TimeoutException) and error.sentSms is sent, error
        assert time.monotonic() - started < 10.0  # the 1 s wait, not the 30 s a command may take
    else:
        assert error is None, error


def test_a_modem_refusing_every_route_names_the_command():
    # Stored reports first: they wait in the modem for a program that was away.
    settings = ["AT+CNMI=2,0,0,2,0", "AT+CNMI=1,0,0,2,0", "AT+CNMI=2,0,0,1,0", "AT+CNMI=1,0,0,1,0"]
    serial = ScriptedSerial(dict({"AT+CSMS?": b"\r\nOK\r\n"}, **{s: b"\r\n+CMS ERROR: 303\r\n" for s in settings}))
    with pytest.raises(CommandError, match=r"fake: .*AT\+CNMI \(tried 2,0,0,2,0, 1,0,0,2,0, 2,0,0,1,0, 1,0,0,1,0\)") as raised:
        enable_reports(AtPort(serial, "fake"), 0.5, 0.0)
    assert raised.value.code == 303
    assert serial.lines == ["AT+CSMS?"] + settings


PART_TWO_DELIVERED = "0606" + PUBLISHED[4:]
PART_TWO_FAILED = "0606" + PUBLISHED[4:-2] + "41"


@pytest.mark.parametrize(
    "arriving, status, settling",
    [
        ([OURS_FAILED, PART_TWO_DELIVERED], SentSms.FAILED, 0),  # failed stays failed
        ([OURS_DELIVERED, PART_TWO_FAILED], SentSms.FAILED, 1),
        ([OURS_DELIVERED, PART_TWO_DELIVERED], SentSms.DELIVERED, 1),
    ],
    ids=["failed-then-delivered", "delivered-then-failed", "both-delivered"],
)
def test_a_message_in_parts_keeps_the_report_that_settled_it(arriving, status, settling):
    sent = SentSms("+20121875612", "two parts", None, [None, None])
    sent.references[:] = [5, 6]
    reports = [decode_status_report(tpdu) for tpdu in arriving]
    for report in reports:
        assert _record(sent, 2, report, "fake")
    assert sent.status == status and sent.reports == reports
    assert sent.report is reports[settling]
