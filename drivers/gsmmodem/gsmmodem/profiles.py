"""What differs between modem families, as data: one table, matched on the answers to
AT+CGMI (manufacturer) and AT+CGMM (model), each entry read over the safe defaults, and a
caller's dict read over that.

A value is here only where a family's own AT manual says it (see the driver's README,
"Modem profiles"); where in doubt the default is the cautious one: a long settle time,
no extra set-up command, no line ignored. Unknown modems get DEFAULTS.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Mapping, Optional, Tuple

#: Every key a profile has, with the value an unknown modem gets.
DEFAULTS = {
    # The family's name, for the log and for a caller that wants to pick one by hand.
    "family": "generic",
    # The command that restarts the modem, and the most seconds it may take after it
    # until the modem answers AT again (a modem that says RDY or answers sooner is taken then).
    "reset_command": "AT+CFUN=1,1",
    "reset_settle": 60.0,
    # Seconds after the reset command before the driver asks with AT: some modems still
    # answer for a moment before they go down. A start-up line (RDY...) ends the wait sooner.
    "reset_quiet": 1.0,
    # Whether turning the radio off and on (AT+CFUN) is safe: on some families the "off"
    # levels also stop the serial interface, and only a reset or a power cycle wakes them.
    "radio_cycle_safe": True,
    # The radio off, the first of these the modem accepts (3GPP TS 27.007: 4 turns off the
    # transmit and receive circuits and leaves the SIM powered; 0 is minimum functionality),
    # then on, with a pause between; AT+CFUN may take this long to answer.
    "radio_off": ("AT+CFUN=4", "AT+CFUN=0"),
    "radio_on": "AT+CFUN=1",
    "radio_pause": 1.0,
    "cfun_timeout": 15.0,
    # AT+CNMI for status reports: the <ds> values tried in turn (2: stored, +CDSI; 1:
    # routed, +CDS), and the <mode> values (2: buffered while the link is busy; 1: dropped).
    "report_ds": (2, 1),
    "cnmi_modes": (2, 1),
    # Unsolicited lines that are never part of an answer: dropped as they arrive.
    "ignore": (),
    # Commands sent at every connect after the usual ones (a refusal is logged, not fatal).
    "setup": (),
    # Whether the modem places voice calls (ATD<number>;): False for a data-only stick, whose
    # dialVoice refuses at once, without a word to the modem.
    "voice": True,
}  # type: Dict[str, Any]

#: The families, first match wins: ``manufacturer`` (and ``model``, when given) are
#: lower-case words one of which the modem's answer must contain.
FAMILIES = (
    {
        "family": "quectel",
        "manufacturer": ("quectel",),
        # EC25/EC21 AT Commands Manual: AT+CFUN answers within 15 s; <fun> 4 disables RF.
        # The module writes RDY once it has started; 30 s covers its start with room to spare.
        "reset_settle": 30.0,
        "radio_off": ("AT+CFUN=4", "AT+CFUN=0"),
        "cfun_timeout": 15.0,
    },
    {
        "family": "huawei",
        "manufacturer": ("huawei",),
        # Huawei's AT command manuals for the MU709 and ME909s: the modem reports
        # signal, mode, service and SIM state unsolicited, whenever they change.
        "ignore": ("^RSSI:", "^HCSQ:", "^MODE:", "^SRVST:", "^SIMST:", "^DSFLOWRPT:", "^BOOT:"),
        "reset_settle": 60.0,
    },
    {
        "family": "simcom",
        "manufacturer": ("simcom",),
        # SIM800 Series AT Command Manual V1.09: RDY once powered on (not while auto-bauding:
        # then only the answer to AT tells it), then Call Ready and SMS Ready.
        "reset_settle": 30.0,
    },
    {
        "family": "cinterion",
        "manufacturer": ("cinterion", "siemens", "gemalto", "thales"),
        # Cinterion-based AT references: AT+CFUN=0 is a sleep mode that blocks the serial
        # interface until the modem is woken; the start is told by ^SYSSTART.
        "radio_cycle_safe": False,
        "reset_settle": 60.0,
    },
)  # type: Tuple[Dict[str, Any], ...]

_MATCH_KEYS = ("manufacturer", "model")
#: Keys whose values are sent to the modem: each an AT command line, printable ASCII.
_COMMAND_KEYS = ("reset_command", "radio_off", "radio_on", "setup")


def match(manufacturer: Optional[str], model: Optional[str]) -> Dict[str, Any]:
    """The table's entry for this modem over DEFAULTS (DEFAULTS alone for an unknown one)."""
    maker, kind = (manufacturer or "").lower(), (model or "").lower()
    for entry in FAMILIES:
        if not any(word in maker for word in entry["manufacturer"]):
            continue
        if "model" in entry and not any(word in kind for word in entry["model"]):
            continue
        return _over(DEFAULTS, {key: value for key, value in entry.items() if key not in _MATCH_KEYS})
    return dict(DEFAULTS)


def family(name: str) -> Dict[str, Any]:
    """The entry named ``name`` over DEFAULTS ("generic": DEFAULTS); ValueError for no such family."""
    if name == DEFAULTS["family"]:
        return dict(DEFAULTS)
    for entry in FAMILIES:
        if entry["family"] == name:
            return _over(DEFAULTS, {key: value for key, value in entry.items() if key not in _MATCH_KEYS})
    known = [DEFAULTS["family"]] + [entry["family"] for entry in FAMILIES]
    raise ValueError("no modem family %r; known: %s" % (name, ", ".join(known)))


def resolve(manufacturer: Optional[str], model: Optional[str], override: Optional[Mapping[str, Any]] = None) -> Dict[str, Any]:
    """The profile of this modem: its family's entry (or, with ``override["family"]``, the one
    named) with ``override`` read over it. ValueError for an unknown key or a wrong value."""
    override = dict(override or {})
    check(override)
    base = family(override["family"]) if "family" in override else match(manufacturer, model)
    return _over(base, override)


def check(override: Mapping[str, Any]) -> None:
    """ValueError for a key no profile has, or a value of the wrong kind."""
    unknown = sorted(set(override) - set(DEFAULTS))
    if unknown:
        raise ValueError("unknown modem profile key(s) %s; known: %s" % (", ".join(unknown), ", ".join(DEFAULTS)))
    for key, value in override.items():
        default = DEFAULTS[key]
        if isinstance(default, bool):
            ok = isinstance(value, bool)
        elif isinstance(default, float):
            ok = isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0
        elif isinstance(default, tuple):
            kind = int if key in ("report_ds", "cnmi_modes") else str
            ok = isinstance(value, (tuple, list)) and all(isinstance(item, kind) for item in value)
            ok = ok and (kind is str or len(value) > 0)
        else:
            ok = isinstance(value, str) and bool(value)
        if not ok:
            raise ValueError("modem profile %s=%r: expected %s like %r" % (key, value, type(default).__name__, default))
        if key in _COMMAND_KEYS:
            for command in (value,) if isinstance(value, str) else value:
                if not (command[:2].upper() == "AT" and command.isascii() and command.isprintable()):
                    raise ValueError("modem profile %s: %r is no AT command line" % (key, command))


def _over(base: Mapping[str, Any], over: Mapping[str, Any]) -> Dict[str, Any]:
    merged = dict(base)
    for key, value in over.items():
        merged[key] = tuple(value) if isinstance(DEFAULTS[key], tuple) else value
    return merged
