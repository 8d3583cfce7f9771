"""The SMS-SUBMIT decoder: public vectors, field formats, and what it refuses."""

import datetime

import pytest

from modemsim import gsm7
from modemsim.encoder import encode_submit
from modemsim.pdu import PduError, decode_submit

VECTORS = [
    # (hex after the prompt, AT+CMGS length, number, text)
    ("0011000B916407281553F80000AA0AE8329BFD4697D9EC37", 23, "+46708251358", "hellohello"),
    (
        "07915892000000F001000B915892214365F7000021493A283D0795C3F33C88FE06CDCB6E32885EC6D3"
        "41EDF27C1E3E97E72E",
        42,
        "+85291234567",
        "It is easy to send text messages.",
    ),
    (
        "069144888888F811000C9153481032547600000B20D4F29C9E769F4161D0BC3D07B5CBF379F89C769F"
        "416F7B590E62D3CB",
        42,
        "+358401234567",
        "Testing a sms messaging over lte",
    ),
]


@pytest.mark.parametrize("hex_text,length,number,text", VECTORS)
def test_public_vectors_decode(hex_text, length, number, text):
    submit = decode_submit(hex_text, length)
    assert submit.destination.number == number
    assert submit.destination.toa == 0x91
    assert submit.text == text
    assert submit.encoding == "gsm7"


def test_public_vector_details():
    first, second, third = (decode_submit(h, n) for h, n, _, _ in VECTORS)
    assert first.smsc is None
    assert first.validity.format == "relative"
    assert first.validity.period == datetime.timedelta(days=4)  # 0xAA = 170
    assert second.smsc.number == "+85290000000"
    assert second.validity is None
    assert third.smsc.number == "+448888888"
    assert third.validity.format == "relative"
    assert third.validity.period == datetime.timedelta(minutes=60)  # 0x0B


@pytest.mark.parametrize("hex_text,length,number,text", VECTORS)
def test_public_vectors_through_the_modem(modem_sim, at_client, hex_text, length, number, text):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.send_pdu(hex_text, length) == ["+CMGS: 0", "OK"]
    [message] = sim.wait_for_messages(1)
    assert message == {
        "number": number,
        "toa": 145,
        "encoding": "gsm7",
        "text": text,
        "parts": 1,
        "references": [0],
    }


@pytest.mark.parametrize(
    "char,septets", [("€", "1B65"), ("[", "1B3C"), ("]", "1B3E"), ("{", "1B28"), ("}", "1B29"),
                     ("~", "1B3D"), ("\\", "1B2F"), ("^", "1B14"), ("|", "1B40"), ("\f", "1B0A")]
)
def test_extension_table(char, septets):
    assert gsm7.septets_to_text(list(bytes.fromhex(septets))) == char
    assert bytes(gsm7.CHAR_TO_SEPTETS[char]).hex().upper() == septets


def test_default_alphabet_landmarks():
    assert gsm7.septets_to_text([0x00, 0x01, 0x02, 0x10, 0x1E, 0x24, 0x40, 0x5F, 0x60, 0x7F]) == \
        "@£$Δß¤¡§¿à"
    # an escape to a code the extension table lacks shows the default character
    assert gsm7.septets_to_text([0x1B, 0x41]) == "A"
    assert gsm7.septets_to_text([0x41, 0x1B]) == "A"


def test_septet_packing_known_value():
    # "hellohello" as packed in the first public vector
    septets = [gsm7.CHAR_TO_SEPTETS[c][0] for c in "hellohello"]
    assert gsm7.pack_septets(septets).hex().upper() == "E8329BFD4697D9EC37"
    assert gsm7.unpack_septets(bytes.fromhex("E8329BFD4697D9EC37"), 10) == septets


def gsm_ud(text):
    """UDL + packed septets, as hex, for a text of default-alphabet characters."""
    septets = [gsm7.CHAR_TO_SEPTETS[c][0] for c in text]
    return "%02X" % len(septets) + gsm7.pack_septets(septets).hex().upper()


HELLO = gsm_ud("hello")


def test_national_and_unknown_numbers_and_odd_digits():
    # 81: unknown type -> no "+"; an odd digit count is padded with F
    submit = decode_submit("0001000581" + "2143F5" + "0000" + HELLO)
    assert submit.destination.number == "12345"
    assert submit.destination.toa == 0x81
    assert submit.text == "hello"


def test_alphanumeric_destination():
    # type D0: "Test" packed in GSM 7-bit, 7 semi-octets used
    name = gsm_ud("Test")[2:]
    submit = decode_submit("00010007D0" + name + "0000" + HELLO)
    assert submit.destination.number == "Test"
    assert submit.destination.toa == 0xD0


def test_semi_octet_specials():
    submit = decode_submit("0001000481" + "2A3B" + "0000" + HELLO)
    assert submit.destination.number == "*2#3"


def test_eight_bit_and_ucs2_with_surrogate_pair():
    [part] = encode_submit("+4915112345678", "caf\xe9\x00\xff", "8bit")
    submit = decode_submit(part.hex, part.length)
    assert (submit.encoding, submit.text, submit.dcs) == ("8bit", "caf\xe9\x00\xff", 0x04)
    [part] = encode_submit("+4915112345678", "Привет 😀")
    submit = decode_submit(part.hex, part.length)
    assert (submit.encoding, submit.text) == ("ucs2", "Привет 😀")
    assert submit.user_data.endswith(bytes.fromhex("D83DDE00"))


@pytest.mark.parametrize(
    "dcs,encoding",
    [(0x00, "gsm7"), (0x04, "8bit"), (0x08, "ucs2"), (0x10, "gsm7"), (0x14, "8bit"),
     (0x18, "ucs2"), (0x48, "ucs2"), (0xC0, "gsm7"), (0xD0, "gsm7"), (0xE0, "ucs2"),
     (0xF0, "gsm7"), (0xF4, "8bit"), (0x0C, "gsm7"), (0x80, "gsm7")],
)
def test_data_coding_groups(dcs, encoding):
    body = {"gsm7": HELLO, "8bit": "0568656C6C6F", "ucs2": "0A00680065006C006C006F"}
    submit = decode_submit("000100038121F300%02X%s" % (dcs, body[encoding]))
    assert submit.encoding == encoding
    assert submit.text == "hello"


def test_compressed_text_is_refused():
    with pytest.raises(PduError, match="compressed"):
        decode_submit("000100038121F30020" + HELLO)


def test_concatenation_headers_8_and_16_bit():
    parts = encode_submit("+15551234567", "x" * 200, reference=0x1234, reference_bits=16)
    assert len(parts) == 2
    first = decode_submit(parts[0].hex, parts[0].length)
    assert (first.concat.reference, first.concat.total, first.concat.sequence, first.concat.bits) \
        == (0x1234, 2, 1, 16)
    assert first.text == "x" * 152
    parts = encode_submit("+15551234567", "y" * 200, reference=7)
    second = decode_submit(parts[1].hex, parts[1].length)
    assert (second.concat.reference, second.concat.sequence, second.concat.bits) == (7, 2, 8)
    assert second.text == "y" * 47


def test_invalid_concatenation_sequence_is_ignored():
    # sequence 3 of total 2: TS 23.040 says to ignore the element
    submit = decode_submit("004100038121F30004" + "0B" + "050003070203" + "68656C6C6F")
    assert submit.concat is None
    assert submit.headers == [(0x00, bytes([7, 2, 3]))]
    assert submit.text == "hello"


def test_validity_formats():
    base = "00{fo}00038121F30000{vp}" + HELLO
    relative = [(0, datetime.timedelta(minutes=5)), (143, datetime.timedelta(hours=12)),
                (167, datetime.timedelta(hours=24)), (168, datetime.timedelta(days=2)),
                (196, datetime.timedelta(days=30)), (197, datetime.timedelta(weeks=5)),
                (255, datetime.timedelta(weeks=63))]
    for octet, period in relative:
        assert decode_submit(base.format(fo="11", vp="%02X" % octet)).validity.period == period
    absolute = decode_submit(base.format(fo="19", vp="42105121304523"))  # +08:00: 32 quarters
    assert absolute.validity.format == "absolute"
    assert absolute.validity.expiry == datetime.datetime(
        2024, 1, 15, 12, 3, 54, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    negative = decode_submit(base.format(fo="19", vp="42105121304588"))  # sign bit, 8 quarters
    assert negative.validity.expiry.utcoffset() == -datetime.timedelta(hours=2)
    enhanced = decode_submit(base.format(fo="09", vp="02780000000000"))  # 120 seconds
    assert enhanced.validity.format == "enhanced"
    assert enhanced.validity.period == datetime.timedelta(seconds=120)
    hms = decode_submit(base.format(fo="09", vp="03103020000000"))  # 01:03:02 as semi-octets
    assert hms.validity.period == datetime.timedelta(hours=1, minutes=3, seconds=2)
    extended = decode_submit(base.format(fo="09", vp="8100AA00000000"))  # extension octet, relative
    assert extended.validity.period == datetime.timedelta(days=4)
    none = decode_submit(base.format(fo="09", vp="00000000000000"))
    assert none.validity.format == "enhanced" and none.validity.period is None


@pytest.mark.parametrize(
    "hex_text,length,reason",
    [
        ("0011000B916407281553F80000AA0AE8329BFD4697D9EC37", 22, "length 22"),
        ("0011000B916407281553F80000AA0AE8329BFD4697D9EC", 22, "user data length"),
        ("0011000B916407281553F80000AA0AE8329BFD4697D9EC3700", 24, "user data length"),
        ("0011000B916407281553F80000AA0AE8329BFD4697D9EC3", None, "hex"),
        ("0011000B916407281553F80000AA0AE8329BFD4697D9EC3Z", None, "hex"),
        ("0010000B916407281553F80000AA0AE8329BFD4697D9EC37", None, "SMS-SUBMIT"),
        ("0011000B916407281553F8", None, "truncated"),
        ("0011000B916407281553", None, "truncated"),
        ("00", None, "truncated"),
        ("", None, "truncated"),
        ("0C91", None, "over 11"),
        ("0011000B116407281553F80000AA0AE8329BFD4697D9EC37", None, "bit 8"),
        ("0011000B916407281553080000AA0AE8329BFD4697D9EC37", None, "F filler"),
        ("0011000A9164F7281553F80000AA0AE8329BFD4697D9EC37", None, "filler F inside"),
        ("001100038121F30000AAA1" + "00" * 141, None, "over 160"),
        ("001100038121F30004AA8D" + "00" * 141, None, "over 140"),
        ("001100038121F30008AA03414243", None, "odd octet count"),
        ("005100038121F30000AA00", None, "no user data"),
        ("005100038121F30004AA020900", None, "overruns the user data"),
        ("005100038121F30004AA020100", None, "cut short"),
        ("005100038121F30004AA0403000300", None, "overruns the header"),
        ("001900038121F30000" + "4213512130458A" + "00", None, "not a date"),
        ("000900038121F30000" + "07000000000000" + "00", None, "reserved"),
    ],
)
def test_malformed_pdus_are_refused(hex_text, length, reason):
    with pytest.raises(PduError, match=reason):
        decode_submit(hex_text, length)


def test_split_pairs_show_as_a_handset_would():
    # A broken encoder that cuts a surrogate pair shows U+FFFD for each half.
    parts = encode_submit("+15551234567", "a" * 66 + "😀" + "b" * 5, split_pairs=True)
    texts = [decode_submit(p.hex, p.length).text for p in parts]
    assert texts == ["a" * 66 + "\ufffd", "\ufffd" + "b" * 5]
    # One that cuts an escape pair loses the escape: "€" becomes "e".
    parts = encode_submit("+15551234567", "a" * 152 + "€" + "b" * 10, split_pairs=True)
    texts = [decode_submit(p.hex, p.length).text for p in parts]
    assert texts == ["a" * 152, "e" + "b" * 10]
    # The encoder proper keeps both kinds of pair together.
    parts = encode_submit("+15551234567", "a" * 66 + "😀" + "b" * 5)
    assert [decode_submit(p.hex, p.length).text for p in parts] == ["a" * 66, "😀" + "b" * 5]
    parts = encode_submit("+15551234567", "a" * 152 + "€" + "b" * 10)
    assert [decode_submit(p.hex, p.length).text for p in parts] == ["a" * 152, "€" + "b" * 10]
