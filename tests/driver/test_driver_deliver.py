"""Decoding SMS-DELIVER PDUs: hand-made ones from 3GPP TS 23.040 / 23.038, and every
part the simulated network builds, decoded back."""

import datetime

import pytest

from gsmmodem.deliver import EIGHT_BIT, GSM7, UCS2, MalformedDeliver, alphabet, decode_deliver, part_key
from modemsim.incoming import check_delivery, deliver_tpdus

SENDER = "0D91945111325476F8"  # +4915112345678
SCTS = "62211312000040"  # 2026-12-31 21:00:00 +01:00
PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))


def tpdu(user_data, dcs="00", udl=None, first="04", sender=SENDER, scts=SCTS):
    length = udl if udl is not None else len(user_data) // 2
    return first + sender + "00" + dcs + scts + "%02X" % length + user_data


@pytest.mark.parametrize(
    "pdu, length, number, text, encoding, smsc",
    [
        # A published message: SMSC +27381000015, an abbreviated number, 10 septets, zone +02:00.
        ("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37", 28,
         "27838890001", "hellohello", GSM7, "+27381000015"),
        # The extension table: € [ x ]
        (tpdu("9BF28687DFF800", udl=7), None, "+4915112345678", "€[x]", GSM7, None),
        # UCS2 with a surrogate pair, and no service centre part (one zero octet)
        ("00" + tpdu("D83DDE000041", "08"), 26, "+4915112345678", "😀A", UCS2, None),
        # 8-bit data: one character per octet
        (tpdu("00FF10", "04"), None, "+4915112345678", "\x00ÿ\x10", EIGHT_BIT, None),
        # a national number (type 0xA1) and an alphanumeric sender (type 0xD0, packed septets)
        (tpdu("E8", udl=1, sender="0BA11017214365F7"), None, "01711234567", "h", GSM7, None),
        (tpdu("E8", udl=1, sender="0BD04176594E9F03"), None, "Alerts", "h", GSM7, None),
    ],
    ids=["published", "extension", "ucs2-surrogates", "8bit", "national", "alphanumeric"],
)
def test_hand_made_messages(pdu, length, number, text, encoding, smsc):
    deliver = decode_deliver(pdu, length)
    assert (deliver.number, deliver.text, deliver.encoding, deliver.smsc) == (number, text, encoding, smsc)
    assert deliver.concat is None and deliver.time.utcoffset() is not None


def test_the_centre_time_stamp_keeps_its_zone():
    deliver = decode_deliver(tpdu("E8", udl=1, scts="6221131200000A"))  # zone -05:00 (sign bit 3)
    assert deliver.time == datetime.datetime(2026, 12, 31, 21, 0, 0, tzinfo=datetime.timezone(-datetime.timedelta(hours=5)))
    assert decode_deliver(tpdu("E8", udl=1)).time == datetime.datetime(2026, 12, 31, 21, 0, tzinfo=PLUS_ONE)


@pytest.mark.parametrize(
    "user_data, dcs, udl, text, concat",
    [
        # 8-bit reference 0x2A, part 1 of 2; "hi" after one fill bit (7 header septets)
        ("0500032A0201" + "D069", "00", 9, "hi", (0x2A, 8, 2, 1)),
        # 16-bit reference 0x1234, part 2 of 3, UCS2
        ("0608041234030200" + "48", "08", None, "H", (0x1234, 16, 3, 2)),
        # another element first (IEI 0x0A, text formatting), then the 8-bit reference
        ("0A0A03000000" + "0003070303" + "0048", "08", None, "H", (7, 8, 3, 3)),
        # sequence past the total: a receiver ignores the element
        ("0500032A0203" + "0048", "08", None, "H", None),
    ],
    ids=["8bit-reference", "16bit-reference", "after-another-element", "sequence-past-total"],
)
def test_concatenation_headers(user_data, dcs, udl, text, concat):
    deliver = decode_deliver(tpdu(user_data, dcs, udl, first="44"))
    assert deliver.text == text
    found = None if deliver.concat is None else (
        deliver.concat.reference, deliver.concat.bits, deliver.concat.total, deliver.concat.sequence)
    assert found == concat


@pytest.mark.parametrize(
    "dcs, encoding",
    [(0x00, GSM7), (0x04, EIGHT_BIT), (0x08, UCS2), (0x0C, GSM7), (0x18, UCS2), (0x24, EIGHT_BIT),
     (0x48, UCS2), (0xC0, GSM7), (0xD8, GSM7), (0xE0, UCS2), (0xF0, GSM7), (0xF4, EIGHT_BIT), (0x90, GSM7)],
)
def test_data_coding_schemes(dcs, encoding):
    assert alphabet(dcs) == encoding


@pytest.mark.parametrize(
    "pdu, length",
    [
        ("06000B910221815716F2709021510121807090215101718000", None),  # a status report
        (tpdu("E8", udl=2), None),  # TP-UDL says more than there is
        (tpdu("E8" * 141, "04"), None),  # over 140 octets
        (tpdu("0A0003", "08", first="44"), None),  # a header longer than the user data
        ("ZZ", None),
        ("00" + tpdu("E8", udl=1), 99),  # <length> that fits neither way
    ],
    ids=["status-report", "cut-short", "too-long", "header-overruns", "not-hex", "wrong-length"],
)
def test_malformed_messages_are_refused(pdu, length):
    with pytest.raises(MalformedDeliver):
        decode_deliver(pdu, length)


@pytest.mark.parametrize(
    "text, encoding, bits, parts",
    [
        ("{ok} " * 40, "gsm7", 8, 2),  # extension characters: two septets each
        ("Grüße 😀 " * 20, "ucs2", 16, 3),
        ("".join(chr(n) for n in range(256)), "8bit", 8, 2),
    ],
)
def test_the_simulators_parts_decode_back(text, encoding, bits, parts):
    delivery = check_delivery({"from": "+4915112345678", "text": text, "encoding": encoding, "reference_bits": bits,
                           "scts": "2026-12-31T21:00:00-03:30"})
    decoded = [decode_deliver(part.hex()) for part in deliver_tpdus(delivery, 0x0102)]
    assert len(decoded) == parts
    assert [(d.concat.sequence, d.concat.total, d.concat.bits) for d in decoded] == [(n, parts, bits) for n in range(1, parts + 1)]
    assert {d.concat.reference for d in decoded} == {0x0102 if bits == 16 else 0x02}
    assert all(d.encoding == encoding and d.number == "+4915112345678" for d in decoded)
    assert decoded[0].time.utcoffset() == -datetime.timedelta(hours=3, minutes=30)
    if encoding == "ucs2":  # a pair may be cut between parts: joined by octets it is whole
        assert b"".join(d.units for d in decoded).decode("utf-16-be") == text
    else:
        assert "".join(d.text for d in decoded) == text
    assert len({part_key(d) for d in decoded}) == parts  # one key per part, the same each time
    assert [part_key(d) for d in decoded] == [part_key(decode_deliver(p.hex())) for p in deliver_tpdus(delivery, 0x0102)]
