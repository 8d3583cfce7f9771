"""Whose fault a refused submission is, told by its error code: the message's own (it will
never go: fail it), the SIM's or subscription's (no message will go through this modem
until a person acts), or temporary (the network, the modem: try again, maybe elsewhere).

One table (3GPP TS 24.011 annex E for the network's causes, TS 27.005 3.2.5 for the
modem's), read by ``classify``. Where a code can mean either, it is not the message's:
failing a message for a reason that was the SIM's loses it, where the reverse only
sends it through another modem.
"""

from __future__ import annotations

from .exceptions import CommandError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Set, Tuple, Union

MESSAGE = "message"  # the message's own: permanent
SIM = "sim"  # the SIM's or the subscription's: this modem cannot send until a person acts
TEMPORARY = "temporary"  # the network's or the modem's for now: try again (a recovery may help)

#: (type, code) -> (kind, why, in a few words).
TABLE = {
    ("CMS", 1): (MESSAGE, "the number is unassigned"),
    ("CMS", 8): (SIM, "the operator bars this subscription"),
    ("CMS", 10): (SIM, "outgoing messages are barred"),
    ("CMS", 21): (TEMPORARY, "the network rejected the transfer"),
    ("CMS", 27): (TEMPORARY, "the destination is out of service"),
    ("CMS", 28): (SIM, "the network does not know this subscriber"),
    ("CMS", 29): (SIM, "the network rejected the facility"),
    ("CMS", 30): (SIM, "the subscriber is unknown to its home network"),
    ("CMS", 38): (TEMPORARY, "the network is out of order"),
    ("CMS", 41): (TEMPORARY, "a temporary failure"),
    ("CMS", 42): (TEMPORARY, "congestion"),
    ("CMS", 47): (TEMPORARY, "resources unavailable"),
    ("CMS", 50): (SIM, "the subscription does not include messages"),
    ("CMS", 69): (SIM, "the network does not offer this facility"),
    ("CMS", 81): (MESSAGE, "an invalid message reference"),
    ("CMS", 95): (MESSAGE, "an invalid message"),
    ("CMS", 96): (MESSAGE, "the message lacks mandatory information"),
    ("CMS", 97): (MESSAGE, "no such message type"),
    ("CMS", 98): (MESSAGE, "the message does not fit the protocol state"),
    ("CMS", 99): (MESSAGE, "an information element that does not exist"),
    ("CMS", 111): (TEMPORARY, "a protocol error"),
    ("CMS", 127): (TEMPORARY, "an interworking error"),
    ("CMS", 300): (TEMPORARY, "the modem failed"),
    ("CMS", 301): (TEMPORARY, "the modem's message service is reserved"),
    ("CMS", 302): (TEMPORARY, "the modem does not allow it now"),
    ("CMS", 304): (MESSAGE, "an invalid PDU"),
    ("CMS", 305): (MESSAGE, "an invalid text"),
    ("CMS", 310): (SIM, "no SIM is inserted"),
    ("CMS", 311): (SIM, "the SIM wants its PIN"),
    ("CMS", 312): (SIM, "the modem wants its PH-SIM PIN"),
    ("CMS", 313): (SIM, "the SIM failed"),
    ("CMS", 314): (TEMPORARY, "the SIM is busy"),
    ("CMS", 315): (SIM, "the SIM is the wrong one"),
    ("CMS", 316): (SIM, "the SIM wants its PUK"),
    ("CMS", 317): (SIM, "the SIM wants its PIN2"),
    ("CMS", 318): (SIM, "the SIM wants its PUK2"),
    ("CMS", 330): (SIM, "no service centre number is known"),
    ("CMS", 331): (TEMPORARY, "no network service"),
    ("CMS", 332): (TEMPORARY, "the network timed out"),
    ("CMS", 500): (TEMPORARY, "an unknown error"),
    ("CME", 10): (SIM, "no SIM is inserted"),
    ("CME", 11): (SIM, "the SIM wants its PIN"),
    ("CME", 12): (SIM, "the SIM wants its PUK"),
    ("CME", 13): (SIM, "the SIM failed"),
    ("CME", 15): (SIM, "the SIM is the wrong one"),
}

#: Codes the table does not name: the rest of the 300s (the modem's) and the makers' own.
OTHERWISE = TEMPORARY


class Refusal:
    """What ``classify`` tells: ``kind`` (MESSAGE, SIM or TEMPORARY), the error's ``type`` and
    ``code``, and ``why`` in a few words."""

    __slots__ = ("kind", "type", "code", "why")

    def __init__(self, kind: str, type: Optional[str], code: object, why: str) -> None:
        self.kind = kind
        self.type = type
        self.code = code
        self.why = why

    @property
    def permanent(self) -> bool:
        """The message's own: it will never go, whichever modem sends it."""
        return self.kind == MESSAGE

    @property
    def sim_level(self) -> bool:
        """The SIM's or the subscription's: no message goes through this modem until a person acts."""
        return self.kind == SIM

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Refusal) and (self.kind, self.type, self.code) == (other.kind, other.type, other.code)

    def __hash__(self) -> int:
        return hash((self.kind, self.type, self.code))

    def __repr__(self) -> str:
        return "Refusal(%s: %s %s, %s)" % (self.kind, self.type, self.code, self.why)


def classify(error: Union[CommandError, Tuple[Optional[str], object]]) -> Refusal:
    """Whose fault a refusal is: ``error`` a CommandError from sendSms, or (type, code) as in it
    ("CMS", 1). A plain ERROR, a code given as text or one the table lacks is TEMPORARY."""
    if isinstance(error, CommandError):
        kind_of, code = error.type, error.code  # type: Optional[str], object
    else:
        kind_of, code = error
    entry = TABLE.get((kind_of or "", code)) if isinstance(code, int) else None
    if entry is None:
        what = "+%s ERROR: %s" % (kind_of, code) if kind_of else "a plain ERROR"
        return Refusal(OTHERWISE, kind_of, code, "%s, which says nothing certain" % what)
    return Refusal(entry[0], kind_of, code, entry[1])


class Streak:
    """The refusals of one modem since it last sent a message, for a worker to decide on:
    ``note(refusal, recipient)`` after each refused send, ``accepted()`` after each one that
    went. A message's own refusal says nothing about the modem and is not counted.

    ``in_a_row``: refusals (SIM-level or temporary) since the last message that went.
    ``alike``: how many different recipients the latest run of identical refusals (same
    type and code) went to; several means the refusal is the SIM's, whatever its code.
    """

    __slots__ = ("in_a_row", "_run", "_recipients")

    def __init__(self) -> None:
        self.in_a_row = 0
        self._run = None  # type: Optional[Tuple[Optional[str], object]]
        self._recipients = set()  # type: Set[str]

    @property
    def alike(self) -> int:
        return len(self._recipients)

    def note(self, refusal: Refusal, recipient: str) -> None:
        if refusal.kind == MESSAGE:
            return
        self.in_a_row += 1
        key = (refusal.type, refusal.code)
        if key != self._run:
            self._run, self._recipients = key, set()
        self._recipients.add(recipient)

    def accepted(self) -> None:
        self.in_a_row, self._run, self._recipients = 0, None, set()

    def __repr__(self) -> str:
        return "Streak(%d in a row, the last alike for %d recipient(s))" % (self.in_a_row, self.alike)
