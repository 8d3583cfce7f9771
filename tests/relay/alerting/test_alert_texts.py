"""The text a notification becomes, and how it is cut: measured with the driver's own PDU builder."""

import sys

import pytest

from front_support import RELAY

if RELAY not in sys.path:
    sys.path.insert(0, RELAY)

from gsmmodem.pdu import build_submit_pdus  # noqa: E402
from sms_relay_server.alerting.texts import CUT_MARKER, AlertText, fit, one_line  # noqa: E402

pytestmark = pytest.mark.once


@pytest.mark.parametrize("alert, text", [
    (AlertText("firing", "DiskFull", 0, "Disk almost full on db1"), "FIRING #7 DiskFull: Disk almost full on db1"),
    (AlertText("firing", "DiskFull", 2, "Disk almost full on db1"),
     "FIRING #7 DiskFull +2 more: Disk almost full on db1"),
    (AlertText("resolved", "DiskFull", 0, "Disk almost full on db1"), "RESOLVED #7 DiskFull: Disk almost full on db1"),
    (AlertText("resolved", "DiskFull", 1, ""), "RESOLVED #7 DiskFull +1 more"),   # the #N of the FIRING it ends
    (AlertText("firing", "Watchdog", 0, ""), "FIRING #7 Watchdog"),
])
def test_what_a_text_says(alert, text):
    assert alert.render(7, 2) == text


def test_a_resolved_text_without_its_firing_carries_no_number():
    assert AlertText("resolved", "DiskFull", 0, "").render(None, 2) == "RESOLVED DiskFull"


def parts(text):
    return len(build_submit_pdus("+4915112345678", text, 0))


CUTS = [
    # text, max_parts, what the cut must keep / be
    ("x" * 160, 1, "x" * 160),                 # exactly one part: not cut
    ("x" * 161, 1, None),
    ("x" * 306, 2, "x" * 306),                 # two full 7-bit parts
    ("x" * 307, 2, None),
    ("€" * 100, 1, None),                      # each € is an escape and its code: never split
    ("x" * 150 + "€" * 10, 1, None),
    ("ü" * 70, 1, "ü" * 70),                   # ü is in the 7-bit alphabet
    ("🙂" * 40, 1, None),                       # UCS2, two code units each: never split
    ("ą" * 80, 1, None),                       # UCS2 text: the 7-bit marker does not change that
    ("e\u0301" * 100, 1, None),                # an accent stays with its letter
    ("word " * 40, 1, None),                   # the cut goes back to a space
    ("€" * 80 + "x" * 200, 2, None),
]


@pytest.mark.parametrize("text, max_parts, expected", CUTS)
def test_a_cut_fits_its_parts_ends_with_the_marker_and_keeps_whole_characters(text, max_parts, expected):
    cut = fit(text, max_parts)
    if expected is not None:
        assert cut == expected
        return
    assert cut.endswith(CUT_MARKER) and parts(cut) <= max_parts
    kept = cut[:-len(CUT_MARKER)]
    assert text.startswith(kept) and kept.strip()
    assert not ("\u0301" in text and not kept.endswith("\u0301"))
    if " " in text:
        assert text[len(kept)] == " "          # ended at a word
    # It is the longest such start (give or take the word boundary): one more character would not fit.
    if " " not in text and "\u0301" not in text:
        assert parts(text[:len(kept) + 1] + CUT_MARKER) > max_parts


def test_a_cut_7bit_text_stays_7bit():
    cut = fit("Disk full on db1 " * 30, 1)
    assert len(cut) <= 160 and cut.endswith(CUT_MARKER)   # 160 characters fit only in GSM 7-bit


def test_templates_new_lines_become_spaces():
    assert one_line("  Disk\n\tfull  on\r\ndb1 ") == "Disk full on db1"
