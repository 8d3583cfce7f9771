"""Decoding SMS-STATUS-REPORT PDUs and spotting report indications among a modem's lines."""

import datetime

import pytest

from gsmmodem.reports import ReportInbox
from gsmmodem.status_report import (
    DELIVERED,
    FAILED,
    PENDING,
    MalformedReport,
    decode_status_report,
    status_class,
)

# A report published with its decoding (TPDU alone, as after "+CDS: 25").
PUBLISHED = "06000B910221815716F2709021510121807090215101718000"
PLUS_TWO = datetime.timezone(datetime.timedelta(hours=2))


def test_a_published_report():
    report = decode_status_report(PUBLISHED, 25)
    assert (report.reference, report.number, report.deliveryStatus) == (0, "+20121875612", 0x00)
    assert report.timeSent == datetime.datetime(2007, 9, 12, 15, 10, 12, tzinfo=PLUS_TWO)
    assert report.timeFinalized == datetime.datetime(2007, 9, 12, 15, 10, 17, tzinfo=PLUS_TWO)
    assert report.timeFinalized.utcoffset() == datetime.timedelta(hours=2)
    assert report.smsc is None and report.outcome == DELIVERED


@pytest.mark.parametrize(
    "smsc_part, smsc",
    [("07911326040000F0", "+31624000000"), ("0481214365", "123456"), ("00", None)],
)
def test_a_stored_report_starts_with_the_service_centre(smsc_part, smsc):
    report = decode_status_report(smsc_part + PUBLISHED, 25)
    assert (report.smsc, report.number, report.reference) == (smsc, "+20121875612", 0)


@pytest.mark.parametrize(
    "tpdu, number, reference, status, zone",
    [
        # national number, even digit count, TP-MR 0xFE, permanent error, zone -06:00
        ("06FE0A811032547698" + "7090215101214A" + "7090215101714A" + "41", "0123456789", 0xFE, 0x41, -6),
        # one digit (odd: F filler), temporary error still trying, zone +05:45
        ("06070191F2" + "70902151012132" + "70902151017132" + "21", "+2", 7, 0x21, 5.75),
        # alphanumeric recipient "Info" (7 semi-octets of packed septets)
        ("060107D049B7F90D" + "70902151012100" * 2 + "00", "Info", 1, 0x00, 0),
        # TP-PI and the fields it announces follow TP-ST
        (PUBLISHED + "0300F100", "+20121875612", 0, 0x00, 2),
    ],
    ids=["national-negative-zone", "odd-digits", "alphanumeric", "parameter-indicator"],
)
def test_hand_made_reports(tpdu, number, reference, status, zone):
    report = decode_status_report(tpdu, None)
    assert (report.number, report.reference, report.deliveryStatus) == (number, reference, status)
    assert report.timeSent.utcoffset() == datetime.timedelta(hours=zone)


@pytest.mark.parametrize(
    "pdu, length",
    [
        ("", None),
        ("06000B91", None),  # cut short in the address
        (PUBLISHED[:-2], 24),  # no TP-ST
        ("06000B9102218157ZZF2709021510121807090215101718000", 25),  # not hex
        (PUBLISHED + "0", None),  # odd number of hex digits
        ("04" + PUBLISHED[2:], 25),  # SMS-DELIVER
        ("01" + PUBLISHED[2:], 25),  # SMS-SUBMIT
        ("06000B910221815716F2" + "70312151012180" + PUBLISHED[34:], 25),  # month 13
        ("06000B910221815716F2" + "7A902151012180" + PUBLISHED[34:], 25),  # digit A in the year
        ("06000B910221815716F2" + "709021510121A0" + PUBLISHED[34:], 25),  # zone digit A
        ("06000B91022181571602" + PUBLISHED[20:], 25),  # odd digit count without the F filler
        ("06000C910221815716F2" + PUBLISHED[20:], 25),  # F among the digits
        ("06000B110221815716F2" + PUBLISHED[20:], 25),  # type of address without its top bit
        ("0791132604" + PUBLISHED, 25),  # service centre length disagrees with the octets
        # a widely copied example that lacks TP-MR: must not be read one octet off
        (PUBLISHED[:2] + PUBLISHED[4:], 24),
    ],
)
def test_malformed_reports_are_refused(pdu, length):
    with pytest.raises(MalformedReport):
        decode_status_report(pdu, length)


@pytest.mark.parametrize(
    "value, expected",
    [
        (0x00, DELIVERED), (0x02, DELIVERED), (0x1F, DELIVERED),
        (0x20, PENDING), (0x3F, PENDING),
        (0x40, FAILED), (0x5F, FAILED), (0x60, FAILED), (0x7F, FAILED),
        (0x80, FAILED), (0xFF, FAILED),  # reserved: the centre has said its last word
    ],
)
def test_status_classes(value, expected):
    assert status_class(value) == expected


def test_the_inbox_keeps_report_indications_and_nothing_else():
    inbox = ReportInbox()
    lines = ["RING", "+CDS: 25", PUBLISHED, "+CDSI: \"SR\",3", "+CDSI: SM,12", "+CMTI: \"SM\",1", "OK"]
    assert [inbox.take(line) for line in lines] == [False, True, True, True, True, False, False]
    assert inbox.routed == [(25, PUBLISHED)] and inbox.acks_owed == 1
    assert inbox.stored == [("SR", 3), ("SM", 12)]


def test_a_cds_without_its_pdu_leaves_the_next_line_alone():
    inbox = ReportInbox()
    assert inbox.take("+CDS: 25") and not inbox.take("OK")
    assert inbox.routed == [] and inbox.acks_owed == 0


@pytest.mark.parametrize("line", ['+CDSI: "S\rR",1', "+CDSI: \"SR\",", '+CDSI: "SR;+CFUN=0",1', "+CDSI: 3"])
def test_an_unreadable_stored_indication_is_dropped(line):
    inbox = ReportInbox()
    assert inbox.take(line)
    assert inbox.stored == []


@pytest.mark.parametrize(
    "partial, awaiting_pdu, wanted",
    [("+", False, True), ("+CD", False, True), ("+CDSI: \"S", False, True), ("+CREG: 1", False, False),
     ("O", False, False), ("", False, False), ("0600", True, True)],
)
def test_a_line_still_arriving_is_kept_when_it_may_be_a_report(partial, awaiting_pdu, wanted):
    inbox = ReportInbox()
    if awaiting_pdu:
        inbox.take("+CDS: 25")
    assert inbox.wants(partial) == wanted
