"""The short text a notification becomes: what happened, to what, and which notification it was.

    FIRING #12 DiskFull +2 more: Disk almost full on db1
    RESOLVED DiskFull +2 more: Disk almost full on db1

FIRING or RESOLVED, the first alert's name, how many more alerts the notification holds, and the
alert's summary (else its description, else Grafana's title). A FIRING text carries the
notification's number as a token of its own, ``#N``, so that a reply can name it. A text is cut to
a number of parts, measured with the driver's own PDU builder (GSM 7-bit where every character has a
code, UCS2 otherwise), at a character, never inside one nor inside a GSM 7-bit escape, and ends with
`` (cut)``: a marker in the GSM 7-bit alphabet, so cutting never turns a 7-bit text into UCS2.
"""

from __future__ import annotations

import dataclasses
import unicodedata

from gsmmodem.pdu import build_submit_pdus

CUT_MARKER = " (cut)"
SINGLE_PART_MAX = 160           # characters one part holds at most (GSM 7-bit, none escaped)
WORD_BOUNDARY_REACH = 15        # a cut goes back this far, at most, to end at a space


@dataclasses.dataclass(frozen=True)
class AlertText:
    status: str          # "firing" or "resolved"
    name: str            # the first alert's alertname
    more: int            # how many alerts besides it
    summary: str         # may be empty

    def render(self, notification_id: int, max_parts: int) -> str:
        words = ["FIRING", "#%d" % notification_id] if self.status == "firing" else ["RESOLVED"]
        words.append(self.name)
        if self.more:
            words.append("+%d more" % self.more)
        text = " ".join(words)
        if self.summary:
            text += ": " + self.summary
        return fit(text, max_parts)


def one_line(text: str) -> str:
    """Runs of white space (new lines from a template included) as one space."""
    return " ".join(text.split())


def parts_needed(text: str) -> int:
    return len(build_submit_pdus("0", text, 0))


def fit(text: str, max_parts: int) -> str:
    """``text``, or its longest start that fits ``max_parts`` parts with the cut marker after it."""
    if len(text) <= SINGLE_PART_MAX * max_parts and parts_needed(text) <= max_parts:
        return text
    text = text[:SINGLE_PART_MAX * max_parts]
    low, high = 0, len(text)        # the longest prefix text[:low] that fits with the marker
    while low < high:
        middle = (low + high + 1) // 2
        if parts_needed(text[:middle] + CUT_MARKER) <= max_parts:
            low = middle
        else:
            high = middle - 1
    while 0 < low < len(text) and unicodedata.combining(text[low]):
        low -= 1                    # an accent joined to the character before it stays with it
    space = text.rfind(" ", max(0, low - WORD_BOUNDARY_REACH), low + 1)
    if space > 0 and text[low:low + 1] != " ":
        low = space
    return text[:low].rstrip() + CUT_MARKER
