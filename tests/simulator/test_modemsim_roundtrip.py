"""A message per encoding, typed by a plain pyserial client, as the record shows it."""

import pytest

from modemsim.encoder import encode_submit


def send_all(client, parts):
    return [client.send_pdu(p.hex, p.length) for p in parts]


@pytest.mark.parametrize(
    "text,encoding,parts",
    [
        ("Price: 5€ [a] {b} ~c~ \\d^ |e|", "gsm7", 1),  # GSM-7 with extension characters
        ("Привет, мир 😀 👍🏽", "ucs2", 1),  # UCS2 with emoji (surrogate pairs)
        ("caf\xe9 \x00\x1a\x1b\xff", "8bit", 1),
        ("".join(chr(ord("a") + i % 26) for i in range(400)), "gsm7", 3),  # three parts
        ("€" * 200, "gsm7", 3),  # escape pairs never cut between parts
        ("😀" * 90, "ucs2", 3),  # surrogate pairs never cut between parts
    ],
    ids=["gsm7-extension", "ucs2-emoji", "8bit", "gsm7-three-parts", "gsm7-escapes-in-parts",
         "ucs2-pairs-in-parts"],
)
def test_round_trip(modem_sim, at_client, text, encoding, parts):
    sim = modem_sim(first_mr=254)
    client = at_client(sim.port)
    encoded = encode_submit("+4915112345678", text, encoding)
    assert len(encoded) == parts
    answers = send_all(client, encoded)
    expected_refs = [(254 + i) % 256 for i in range(parts)]
    assert answers == [["+CMGS: %d" % r, "OK"] for r in expected_refs]
    [message] = sim.wait_for_messages(1)
    assert message == {
        "number": "+4915112345678",
        "toa": 145,
        "encoding": encoding,
        "text": text,
        "parts": parts,
        "references": expected_refs,
    }


def test_parts_out_of_order_and_interleaved(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    a = encode_submit("+15550001111", "A" * 300, reference=1)
    b = encode_submit("+15550001111", "B" * 300, reference=2, reference_bits=16)
    for part in (a[1], b[0], a[0], b[1]):
        assert client.send_pdu(part.hex, part.length)[-1] == "OK"
    messages = sim.wait_for_messages(2)
    assert [(m["text"], m["parts"], m["references"]) for m in messages] == [
        ("A" * 300, 2, [2, 0]),  # references in part order
        ("B" * 300, 2, [1, 3]),
    ]


def test_number_without_plus_and_smsc_in_pdu(modem_sim, at_client):
    sim = modem_sim("cms-330")  # no SMSC configured: the PDU's own one is used
    client = at_client(sim.port)
    [part] = encode_submit("0170123456", "national", smsc="+4917000000")
    assert client.send_pdu(part.hex, part.length) == ["+CMGS: 0", "OK"]
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["toa"]) == ("0170123456", 129)


def test_text_mode(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.answer("AT+CMGF=1") == ["OK"]
    client.write(b'AT+CMGS="+15551234567"\r')
    client.read_until(b"> ")
    client.write(b"first line\r")
    client.read_until(b"> ")
    client.write(b"second line\x1a")
    assert client.read_final() == ["+CMGS: 0", "OK"]
    [message] = sim.wait_for_messages(1)
    assert message == {
        "number": "+15551234567",
        "toa": 145,
        "encoding": "gsm7",
        "text": "first line\nsecond line",
        "parts": 1,
        "references": [0],
    }


def test_text_mode_ucs2_charset_and_dcs(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.answer('AT+CMGF=1;+CSCS="UCS2";+CSMP=17,167,0,8') == ["OK"]
    number = "+4915112345678".encode("utf-16-be").hex().upper()
    client.write(('AT+CMGS="%s",145\r' % number).encode())
    client.read_until(b"> ")
    client.write("Grüße 😀".encode("utf-16-be").hex().encode() + b"\x1a")
    assert client.read_final()[-2:] == ["+CMGS: 0", "OK"]
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["encoding"], message["text"]) == (
        "+4915112345678", "ucs2", "Grüße 😀")


def test_text_mode_gsm_charset(modem_sim, at_client):
    sim = modem_sim()
    client = at_client(sim.port)
    assert client.answer('AT+CMGF=1;+CSCS="GSM"') == ["OK"]
    client.write(b'AT+CMGS="5551234"\r')
    client.read_until(b"> ")
    client.write(b"\x02 and \x00\x1a")  # "$ and @" in GSM 7-bit code points
    assert client.read_final() == ["+CMGS: 0", "OK"]
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["toa"], message["text"]) == ("5551234", 129, "$ and @")
