"""sendSms waiting for delivery reports: the driver and real pyserial on the simulated
modem, through both ways a modem hands reports over."""

import time

import pytest

from gsmmodem.atport import READ_SLICE
from gsmmodem.exceptions import CommandError, TimeoutException
from gsmmodem.modem import GsmModem, SentSms

NUMBER = "+4915112345678"
LONG = "x" * 400  # three parts
FAST = 0.05  # seconds from a part being accepted to its report


@pytest.fixture
def connected(modem_sim):
    """A started simulator and a GsmModem connected to it; closed at teardown."""
    modems = []

    def start(scenario="ok", **options):
        sim = modem_sim(scenario, **options)
        modem = GsmModem(sim.port)
        modems.append(modem)
        modem.connect()
        modem.waitForNetworkCoverage(5)
        return sim, modem

    yield start
    for modem in modems:
        modem.close()


# A modem that routes reports only; where a modem offers both, stored ones come first.
ROUTED = {"report_routes": "routed"}


@pytest.mark.parametrize(
    "scenario, options, text, status, final_statuses",
    [
        ("ok", ROUTED, "hello", SentSms.DELIVERED, [0x00]),
        ("ok", ROUTED, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("ok", {"report_routes": "routed", "report": "failed"}, "hello", SentSms.FAILED, [0x41]),
        ("ok", {"report_routes": "routed", "report": "temporary"}, "hello", SentSms.DELIVERED, [0x00]),
        ("ok", {"report_routes": "routed", "report": "temporary"}, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("ok", {"report_routes": "routed", "report": "gave-up"}, "hello", SentSms.FAILED, [0x62]),
        ("ok", {"report_routes": "stored"}, "hello", SentSms.DELIVERED, [0x00]),
        ("ok", {"report_routes": "stored"}, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("ok", {"report_routes": "stored", "report": "temporary"}, "hello", SentSms.DELIVERED, [0x00]),
        ("ok", {"report_routes": "routed", "csms": 1}, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("ok", {"report_routes": "routed", "foreign_reports": 2}, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("ok", {"foreign_reports": 2, "report_routes": "stored"}, "hello", SentSms.DELIVERED, [0x00]),
        ("unsolicited", ROUTED, LONG, SentSms.DELIVERED, [0x00] * 3),
        ("noise", {"report_routes": "stored"}, LONG, SentSms.DELIVERED, [0x00] * 3),
    ],
    ids=[
        "delivered",
        "delivered-3-parts",
        "failed",
        "temporary-then-delivered",
        "temporary-then-delivered-3-parts",
        "centre-gave-up",
        "stored",
        "stored-3-parts",
        "stored-temporary-then-delivered",
        "routed-acknowledged-3-parts",
        "foreign-references-3-parts",
        "stored-foreign-references",
        "unsolicited-codes-3-parts",
        "noise-stored-3-parts",
    ],
)
def test_the_reports_settle_the_message(connected, scenario, options, text, status, final_statuses):
    sim, modem = connected(scenario, report_delay=FAST, **options)
    sent = modem.sendSms(NUMBER, text, waitForDeliveryReport=True, deliveryTimeout=10)
    assert sent.status == status
    parts = sim.parts
    assert [part["reference"] for part in parts] == sent.references
    assert all(part["status_report"] for part in parts)
    assert [report.deliveryStatus for report in sent.reports] == final_statuses
    assert [report.reference for report in sent.reports] == sent.references
    assert sent.report is not None and sent.report.number == NUMBER
    assert sent.report.timeSent.tzinfo is not None and sent.report.timeSent <= sent.report.timeFinalized
    assert sim.wait_for_messages(1)[0]["text"] == text


def test_stored_reports_are_read_from_their_memory_and_deleted(connected):
    sim, modem = connected(report_routes="stored", report_delay=FAST, foreign_reports=1)
    modem.sendSms(NUMBER, "hello", waitForDeliveryReport=True, deliveryTimeout=10)
    commands = sim.commands
    assert "AT+CNMI=2,0,0,2,0" in commands
    assert 'AT+CPMS="SR"' in commands
    ours, = [report for report in sim.reports if not report["foreign"]]
    foreign, = [report for report in sim.reports if report["foreign"]]
    assert "AT+CMGD=%d" % ours["index"] in commands
    assert "AT+CMGD=%d" % foreign["index"] not in commands  # someone else's report stays


def test_routed_reports_are_acknowledged_when_the_service_asks_for_it(connected):
    # A modem that routes reports only (stored ones come first where a modem offers both).
    sim, modem = connected(csms=1, report_routes="routed", report_delay=FAST, foreign_reports=1)
    modem.sendSms(NUMBER, "hello", waitForDeliveryReport=True, deliveryTimeout=10)
    assert sim.commands.count("AT+CNMA") == 2  # ours and the foreign one
    assert modem.sendSms(NUMBER, "plain").status == SentSms.ENROUTE


def test_a_failed_part_fails_the_message_without_waiting_for_the_others(connected):
    sim, modem = connected(report="failed", report_delay=FAST)
    sent = modem.sendSms(NUMBER, LONG, waitForDeliveryReport=True, deliveryTimeout=10)
    assert sent.status == SentSms.FAILED
    assert sent.report.deliveryStatus == 0x41
    assert sent.reports.count(None) < 3


def test_no_report_times_out_and_hands_over_the_message_sent_once(connected):
    sim, modem = connected(report="never")
    started = time.monotonic()
    with pytest.raises(TimeoutException) as raised:
        modem.sendSms(NUMBER, "hello", waitForDeliveryReport=True, deliveryTimeout=0.5)
    elapsed = time.monotonic() - started
    sent = raised.value.sentSms
    assert sent is not None and sent.status == SentSms.ENROUTE and sent.report is None
    assert sent.references == [part["reference"] for part in sim.parts]
    assert len(sim.parts) == 1 and sim.commands.count("AT+CMGS=%d" % (len(sim.parts[0]["pdu"]) // 2 - 1)) == 1
    # The deadline holds to a read slice; the margin only absorbs a loaded machine.
    assert 0.5 <= elapsed < 0.5 + READ_SLICE + 1.0
    assert "sent" in str(raised.value)


def test_a_temporary_report_alone_leaves_the_message_en_route(connected):
    sim, modem = connected(report="temporary", report_delay=0.3)
    with pytest.raises(TimeoutException) as raised:
        modem.sendSms(NUMBER, "hello", waitForDeliveryReport=True, deliveryTimeout=0.45)
    sent = raised.value.sentSms
    assert sent.report.deliveryStatus == 0x21 and sent.status == SentSms.ENROUTE


def test_other_timeouts_carry_no_message(modem_sim):
    sim = modem_sim("silent")
    with pytest.raises(TimeoutException) as raised:
        GsmModem(sim.port, probe_timeout=0.3).connect()
    assert raised.value.sentSms is None


def test_a_modem_that_refuses_every_report_route_says_so_before_sending(connected):
    sim, modem = connected(report_routes="none")
    with pytest.raises(CommandError, match=r"AT\+CNMI") as raised:
        modem.sendSms(NUMBER, "hello", waitForDeliveryReport=True)
    assert raised.value.code == 303
    assert sim.parts == []
    sent = modem.sendSms(NUMBER, "without a report")
    assert sent.status == SentSms.ENROUTE
    assert [part["status_report"] for part in sim.parts] == [False]


def test_reports_that_arrive_while_later_parts_go_out_are_kept(connected):
    # Reports come at once: the first part's arrives while the second is being sent.
    sim, modem = connected(report_delay=0.0, report_routes="stored")
    sent = modem.sendSms(NUMBER, LONG, waitForDeliveryReport=True, deliveryTimeout=10)
    assert sent.status == SentSms.DELIVERED


def test_reports_routed_while_later_parts_go_out_are_kept(connected):
    sim, modem = connected(report_delay=0.0, report_routes="routed")
    sent = modem.sendSms(NUMBER, LONG, waitForDeliveryReport=True, deliveryTimeout=10)
    assert sent.status == SentSms.DELIVERED
