"""SMS-SUBMIT building: published vectors, encoding choice, and where long texts are split."""

import pytest

from gsmmodem.pdu import build_submit_pdus, encode_address


def tpdu_fields(pdu):
    """The fields of one of our SMS-SUBMIT PDUs (SMSC part "00", relative validity period)."""
    octets = bytes.fromhex(pdu.hex)
    assert octets[0] == 0x00, "no SMSC part: the SIM's service centre is used"
    tpdu = octets[1:]
    assert len(tpdu) == pdu.tpdu_octets
    address_octets = 2 + (tpdu[2] + 1) // 2
    rest = tpdu[2 + address_octets:]
    return {
        "first": tpdu[0],
        "mr": tpdu[1],
        "address": tpdu[2:2 + address_octets],
        "pid": rest[0],
        "dcs": rest[1],
        "vp": rest[2],
        "udl": rest[3],
        "ud": rest[4:],
    }


def test_published_vector_is_reproduced_exactly():
    [pdu] = build_submit_pdus("+46708251358", "hellohello", 0)
    assert pdu.hex == "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"
    assert pdu.tpdu_octets == 23


@pytest.mark.parametrize(
    "text, udl_and_ud",
    [
        ("It is easy to send text messages.",
         "21493A283D0795C3F33C88FE06CDCB6E32885EC6D341EDF27C1E3E97E72E"),
        ("Testing a sms messaging over lte",
         "20D4F29C9E769F4161D0BC3D07B5CBF379F89C769F416F7B590E62D3CB"),
    ],
)
def test_published_user_data_is_reproduced(text, udl_and_ud):
    [pdu] = build_submit_pdus("+85291234567", text, 0)
    assert pdu.hex.endswith(udl_and_ud)


@pytest.mark.parametrize(
    "number, encoded",
    [
        ("+46708251358", "0B916407281553F8"),
        ("0046708251358", "0D81006407281553F8"),
        ("12345", "05812143F5"),
        ("+1", "0191F1"),
        ("+" + "9" * 20, "1491" + "99" * 10),
    ],
)
def test_destination_address(number, encoded):
    assert encode_address(number).hex().upper() == encoded


@pytest.mark.parametrize(
    "text, dcs",
    [
        ("plain ASCII, digits 0123 and @$", 0x00),
        ("line one\nline two\r\n", 0x00),  # CR and LF are in the GSM alphabet
        ("€[]{}^~|\\", 0x00),  # the extension table
        ("ÄÖÜäöüßéèΔΩ£¥§¿¡", 0x00),  # national letters of the default alphabet
        ("Привет", 0x08),
        ("emoji 😀", 0x08),
        ("backtick `", 0x08),  # not in the GSM alphabet
        ("escape \x1b inside", 0x08),  # control characters travel as themselves in UCS2
        ("ctrl-z \x1a inside", 0x08),
        ("tab\there", 0x08),
        ("form feed\f", 0x08),
    ],
)
def test_encoding_choice(text, dcs):
    [pdu] = build_submit_pdus("+4915112345678", text, 0)
    assert tpdu_fields(pdu)["dcs"] == dcs


def test_control_characters_are_not_sent_as_the_gsm_escape():
    [pdu] = build_submit_pdus("+4915112345678", "a\x1bb", 0)
    fields = tpdu_fields(pdu)
    assert fields["ud"] == "a\x1bb".encode("utf-16-be")


@pytest.mark.parametrize(
    "text, dcs, udls",
    [
        # GSM-7: 160 septets in one message, 153 per part after the 7-septet header.
        ("a" * 160, 0x00, [160]),
        ("a" * 161, 0x00, [7 + 153, 7 + 8]),
        ("€" * 80, 0x00, [160]),  # extension characters count two septets
        ("€" * 81, 0x00, [7 + 152, 7 + 10]),
        # The escape pair would straddle the boundary at 153: it moves whole to part 2.
        ("a" * 152 + "€" + "b" * 10, 0x00, [7 + 152, 7 + 12]),
        ("a" * 400, 0x00, [160, 160, 7 + 94]),
        # UCS2: 70 units (140 octets) in one message, 67 per part after the 6-octet header.
        ("ж" * 70, 0x08, [140]),
        ("ж" * 71, 0x08, [6 + 134, 6 + 8]),
        # A surrogate pair (the emoji) would straddle the boundary at 67: it moves whole.
        ("ж" * 66 + "😀" + "ж" * 3, 0x08, [6 + 132, 6 + 10]),
        ("😀" * 35, 0x08, [140]),
        ("😀" * 36, 0x08, [6 + 132, 6 + 12]),
    ],
)
def test_parts_and_their_lengths(text, dcs, udls):
    pdus = build_submit_pdus("+4915112345678", text, 0)
    fields = [tpdu_fields(pdu) for pdu in pdus]
    assert [f["dcs"] for f in fields] == [dcs] * len(pdus)
    assert [f["udl"] for f in fields] == udls


def test_concatenation_header_ties_the_parts_together():
    pdus = build_submit_pdus("+4915112345678", "x" * 400, 0xB7)
    assert len(pdus) == 3
    for number, pdu in enumerate(pdus, 1):
        fields = tpdu_fields(pdu)
        assert fields["first"] == 0x51  # SMS-SUBMIT, relative validity, user data header
        assert fields["ud"][:6] == bytes((0x05, 0x00, 0x03, 0xB7, 3, number))


def test_single_part_has_no_header():
    [pdu] = build_submit_pdus("+4915112345678", "short", 0xB7)
    assert tpdu_fields(pdu)["first"] == 0x11


def test_gsm7_part_is_aligned_after_the_header():
    # After the 6-octet header one fill bit brings the first septet to a septet
    # boundary: "A" (0x41) shifted left by that bit is 0x82, and the next octet
    # holds the second "A" and the low bit of the third.
    pdus = build_submit_pdus("+4915112345678", "A" * 161, 1)
    assert tpdu_fields(pdus[1])["ud"][6:8] == bytes((0x82, 0xC1))


def test_empty_text_is_one_empty_message():
    [pdu] = build_submit_pdus("+4915112345678", "", 0)
    fields = tpdu_fields(pdu)
    assert (fields["dcs"], fields["udl"], fields["ud"]) == (0x00, 0, b"")


def test_text_needing_more_than_255_parts_is_refused():
    build_submit_pdus("+4915112345678", "a" * (153 * 255), 0)
    with pytest.raises(ValueError, match="too long"):
        build_submit_pdus("+4915112345678", "a" * (153 * 255 + 1), 0)
