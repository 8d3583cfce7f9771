"""Messages as the simulated modem decodes them: encodings, long texts, numbers."""

import pytest
from driver_support import connect_wait_send


@pytest.mark.parametrize(
    "text, encoding, parts",
    [
        ("Plain ASCII text, 100% sent.", "gsm7", 1),
        ("Extension characters €[]{}^~|\\ cost two septets", "gsm7", 1),
        ("Lines\nand\r\nreturns, @£$¥ ÄÖÜ äöü ß Ñ ñ à", "gsm7", 1),
        ("€" * 80, "gsm7", 1),
        ("Привет, мир! Кириллица", "ucs2", 1),
        ("Emoji beyond the BMP: 😀🚀", "ucs2", 1),
        ("Control characters are data: \x1b and \x1a and \t", "ucs2", 1),
        ("a" * 400, "gsm7", 3),
        ("The 400 characters " + "€" * 190 + "x" * 191, "gsm7", 4),
        ("a" * 152 + "€" + "b" * 200, "gsm7", 3),  # an escape pair at a part boundary
        ("ж" * 400, "ucs2", 6),
        ("😀" * 100, "ucs2", 4),  # surrogate pairs are never split
        ("ж" * 66 + "😀" + "ж" * 100, "ucs2", 3),
    ],
    ids=lambda value: value if isinstance(value, (int, str)) and len(str(value)) < 12 else None,
)
def test_text_arrives_intact(modem_sim, text, encoding, parts):
    sim = modem_sim("ok")
    outcome = connect_wait_send(sim.port, text=text)
    assert outcome.error is None, outcome.error
    [message] = sim.wait_for_messages(1)
    assert (message["text"], message["encoding"], message["parts"]) == (text, encoding, parts)
    assert outcome.sent.reference == message["references"][-1]
    assert outcome.sent.text == text


@pytest.mark.parametrize(
    "number, toa",
    [("+4915112345678", 0x91), ("004915112345678", 0x81), ("12345", 0x81), ("+" + "1" * 20, 0x91)],
)
def test_number_and_type_of_address(modem_sim, number, toa):
    sim = modem_sim("ok")
    outcome = connect_wait_send(sim.port, number=number)
    assert outcome.error is None, outcome.error
    [message] = sim.wait_for_messages(1)
    assert (message["number"], message["toa"]) == (number, toa)
    assert outcome.sent.number == number
