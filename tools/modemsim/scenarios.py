"""Scenario names, their options and defaults: the one table that the docstring,
``--help``, the README and the option checks are read from.

A scenario name may combine several with "+", e.g. "pin+noise" or
"unsolicited+split-bytes"; each part adds its behaviour and its options.
"""

from __future__ import annotations

import textwrap
from dataclasses import dataclass, field
from typing import Any, Dict, List, Tuple

from .network import OUTCOMES, ROUTES, is_number

#: Options every scenario takes: (default, description).
COMMON_OPTIONS: Dict[str, Tuple[Any, str]] = {
    "rssi": (21, "signal strength that AT+CSQ reports once it is known (0-31)"),
    "smsc": ("+15550000000", 'service centre number of AT+CSCA? ("" for none)'),
    "first_mr": (0, "message reference of the first +CMGS answer (then +1 mod 256)"),
    "cmee": (0, "AT+CMEE level at start and after ATZ/AT&F (0 plain ERROR, 1 numeric, 2 text)"),
    "manufacturer": ("modemsim", "answer of AT+CGMI"),
    "model": ("Simulated GSM modem", "answer of AT+CGMM"),
    "revision": ("1.0", "answer of AT+CGMR"),
    "imei": ("356938035643809", "answer of AT+CGSN"),
    "imsi": ("001010123456789", "answer of AT+CIMI"),
    "operator": ("modemsim", "operator name of AT+COPS?"),
    "report": (
        "delivered",
        "the status report on a part that asks for one: delivered (TP-Status 0x00), failed "
        "(permanent error 0x41), temporary (0x21, the centre still trying, then 0x00), gave-up "
        "(0x62, the centre stopped trying) or never",
    ),
    "report_delay": (1.0, "seconds from accepting a part to its report (the second report of "
                     "temporary comes twice as late)"),
    "report_routes": (
        "routed,stored",
        "the report routes AT+CNMI accepts: routed (<ds> 1, +CDS with the PDU), stored (<ds> 2, "
        '+CDSI: "SR",<index>, read with AT+CMGR); none refuses both with +CMS ERROR: 303',
    ),
    "csms": (0, "the message service AT+CSMS? reports at start (1: routed reports need AT+CNMA)"),
    "foreign_reports": (0, "reports on other references (ours + 128 on) sent just before each of ours"),
    "refuse": ("", "numbers the network refuses, comma-separated, with +CMS ERROR: 1 (unassigned number)"),
    "incoming_routes": (
        "routed,stored",
        "the routes of received messages AT+CNMI accepts for <mt>: stored (1 and 3, +CMTI), routed (2, "
        "+CMT with the PDU); the other gets +CMS ERROR: 303",
    ),
    "report_memory": ("SR", 'where <ds> 2 keeps status reports: "SR", or "SM" or "ME" among received '
                      'messages (AT+CPMS then offers no "SR")'),
    "memory_size": (30, "entries each message memory (SM, ME, MT, SR) holds"),
    "ack_timeout": (0.0, "seconds a routed message waits for AT+CNMA under AT+CSMS=1 before the modem "
                    "drops AT+CNMI and the network delivers it again (0: it waits for ever)"),
    "redeliver_after": (1.0, "seconds from a missed AT+CNMA to the network delivering the message again"),
    "reset_seconds": (0.3, "seconds the modem is silent after AT+CFUN=1,1 (the OK first) before it writes RDY, "
                      "+CFUN: 1, +CPIN: READY, SMS Ready and Call Ready with its settings back at their start"),
    "voice": ("ring", "what a voice call (ATD<number>;) meets: ring (nobody picks up), answer, reject, busy, "
              "or none (a modem without voice: ATD answered with an error)"),
    "answer_after": (1.0, "seconds from a call ringing to its being picked up (voice=answer) or refused (reject)"),
}

#: When a failure scenario starts: every failure takes it.
FAULT_AFTER = ("fault_after", (0.0, "seconds after start before the failure begins (0: at once)"))

#: What no-credit may answer: the codes modems give for an exhausted or barred SIM.
CREDIT_ERRORS = (38, 41, 42, 47, 500)


@dataclass
class Scenario:
    name: str
    summary: str
    options: Dict[str, Tuple[Any, str]] = field(default_factory=dict)


SCENARIOS: Dict[str, Scenario] = {
    s.name: s
    for s in [
        Scenario("ok", "a healthy modem: SIM ready, registered home, signal known, sends"),
        Scenario(
            "pin",
            "SIM PIN required (give pin=...): the right PIN is accepted, a wrong one gets "
            "+CME ERROR: 16; after pin_attempts wrong ones the SIM wants its PUK. "
            "pin= given to any other scenario locks the SIM the same way",
            {
                "pin_attempts": (3, "wrong PINs before the SIM asks for the PUK"),
                "cpinr": (False, 'whether AT+CPINR="SIM PIN" tells the attempts left '
                          "(+CPINR: SIM PIN,<left>,3); off: the command is unknown"),
                "iccid": ("", "the ICCID that AT+CCID gives, before the PIN too (+CCID: <iccid>); "
                          '"": the command is unknown'),
            },
        ),
        Scenario(
            "puk",
            'SIM PUK required: AT+CPIN="<puk>","<new pin>" unblocks it; a single PIN gets '
            "+CME ERROR: 12, a wrong PUK +CME ERROR: 16",
            {"puk": ("12345678", "the PUK that unblocks the SIM")},
        ),
        Scenario(
            "no-sim",
            "no SIM: AT+CPIN? and every SIM command get +CME ERROR: 10 (+CMS ERROR: 310); "
            "never registers",
        ),
        Scenario(
            "sim-busy",
            "SIM busy after start or after the PIN: the next busy_polls commands that need "
            "the SIM (AT+CPIN? included) get +CME ERROR: 14 (+CMS ERROR: 314)",
            {"busy_polls": (3, "SIM commands answered 'SIM busy'")},
        ),
        Scenario(
            "searching-then-registered",
            "AT+CREG? says searching (2) for the first polls queries, then registered (1)",
            {"polls": (3, "AT+CREG? queries answered 'searching'")},
        ),
        Scenario("searching-forever", "AT+CREG? always says searching (2)"),
        Scenario("denied", "AT+CREG? says registration denied (3)"),
        Scenario("not-searching", "AT+CREG? says not registered, not searching (0)"),
        Scenario("roaming", "AT+CREG? says registered, roaming (5)"),
        Scenario(
            "signal-unknown",
            "AT+CSQ says 99,99 (unknown) for the first polls queries, then rssi",
            {"polls": (3, "AT+CSQ queries answered 99,99")},
        ),
        Scenario(
            "cms-500", "every submission is refused with +CMS ERROR: 500 (unknown error)", {"at_part": (0, "the AT+CMGS it applies to, counted from 1 (0: every one)")}
        ),
        Scenario(
            "cms-330",
            "no service centre: AT+CSCA? is empty and a PDU without its own SMSC part gets "
            '+CMS ERROR: 330 (SMSC address unknown) until AT+CSCA="<number>" sets one',
        ),
        Scenario(
            "cms-38", "every submission is refused with +CMS ERROR: 38 (network out of order)"
        ),
        Scenario(
            "slow-submit",
            "the +CMGS answer comes delay seconds after Ctrl-Z",
            {"delay": (3.0, "seconds between Ctrl-Z and +CMGS"), "at_part": (0, "the AT+CMGS it applies to, counted from 1 (0: every one)")},
        ),
        Scenario(
            "no-prompt",
            "AT+CMGS never shows the '> ' prompt (input is still taken: ESC cancels with OK)",
        ),
        Scenario("silent", "never answers and never echoes (commands are still recorded)"),
        Scenario("echo-only", "echoes what it receives and never answers"),
        Scenario(
            "noise",
            "a line of garbage, non-UTF-8 bytes and NULs before the answer of every "
            "noise_every-th command line",
            {"noise_every": (1, "how often a noise line comes (1: before every answer)")},
        ),
        Scenario(
            "unsolicited",
            "unsolicited codes between a command and its final code (in turn RING, "
            '+CMTI: "SM",3, a flood of urc_flood ^RSSI:17 lines, an unrequested +CREG: 1), '
            "and all of them between the PDU's Ctrl-Z and +CMGS",
            {"urc_flood": (5, "^RSSI:17 lines in one flood")},
        ),
        Scenario(
            "split-bytes",
            "every byte it writes goes out alone, byte_delay seconds apart",
            {"byte_delay": (0.005, "seconds between two written bytes")},
        ),
        Scenario(
            "vanish",
            "the modem vanishes (pty closed: the client's reads end, its writes get EIO) "
            "at vanish_at: "
            '"cmgs" (when AT+CMGS arrives), "prompt" (after the prompt), "pdu" (after '
            "Ctrl-Z, before +CMGS), or a number N (when command line N+1 arrives, N answered)",
            {"vanish_at": ("cmgs", 'when to vanish: "cmgs", "prompt", "pdu" or N'), "at_part": (0, "the AT+CMGS it applies to, counted from 1 (0: every one)")},
        ),
        Scenario(
            "restart-after-body",
            "the modem restarts after the Ctrl-Z of a message and never answers it: it writes "
            "RDY, +CFUN: 1, +CPIN: READY, SMS Ready and Call Ready, and its settings are back "
            "at their start (echo on, AT+CMEE, AT+CNMI); with restart_sent 1 the network got the "
            "part first",
            {"restart_sent": (1, "1: the part reached the network before the restart; 0: lost"), "at_part": (0, "the AT+CMGS it applies to, counted from 1 (0: every one)")},
        ),
        Scenario(
            "flood-after-body",
            "after the Ctrl-Z of a message, lines of noise and unsolicited codes pour out for "
            "flood_seconds (some 100 KB a second); the +CMGS answer follows them",
            {"flood_seconds": (2.0, "how long the flood lasts"), "at_part": (0, "the AT+CMGS it applies to, counted from 1 (0: every one)")},
        ),
        Scenario("cpin-nospace", "AT+CPIN? answers +CPIN:READY (no space after the colon)"),
        Scenario(
            "hostile",
            "answers no real modem gives: the AT+CGMI, +CGMM, +CGMR and +COPS? answers are wrapped "
            "in escape sequences (terminal title, clear screen, colour, BEL; UTF-8); with digits, "
            "+CSQ, +CREG? and +CMGS carry a number of that many digits; with flood, a line of that "
            "many bytes comes before every +CSQ answer",
            {
                "digits": (0, "digits of the numbers in +CSQ, +CREG? and +CMGS (0: the real numbers)"),
                "flood": (0, "bytes of the line before each +CSQ answer (0: none)"),
            },
        ),
        Scenario("cpin-no-ok", "AT+CPIN? answers +CPIN: READY and no final result code, as some older modems do"),
    ]
}

#: The failures real modems have: each a scenario (from fault_after on) and a run-time
#: command (SimulatedModem.fault / .mend, or {"fault": ...} / {"mend": ...} on the control FIFO).
FAULTS: Dict[str, Scenario] = {
    s.name: s
    for s in [
        Scenario(
            "wedged",
            "answers AT and every query, but every AT+CMGS fails until the radio is cycled (AT+CFUN=0 "
            "or AT+CFUN=4, then AT+CFUN=1) or the modem is reset (AT+CFUN=1,1): with wedged_as error the "
            "body is taken and answered +CMS ERROR: <wedged_error> (the network never gets it), with "
            "no-prompt no '> ' comes (ESC cancels with OK)",
            {
                "wedged_as": ("error", "error (+CMS ERROR after the body) or no-prompt"),
                "wedged_error": (500, "the +CMS ERROR code of wedged_as error"),
            },
        ),
        Scenario(
            "hung",
            "answers nothing at all, echoes nothing, drops what is typed; ends when a client opens the port "
            "anew (closing and reopening it), or with hung_reboot, by a reboot of its own after that many "
            "seconds (RDY and the other start-up lines, settings at their start)",
            {"hung_reboot": (0.0, "seconds after which the modem reboots by itself (0: never)")},
        ),
        Scenario(
            "re-enumerated",
            "the port disappears (the pty and its link go; open clients read the end, writes get EIO); "
            "absent_seconds later the same modem (same IMEI, settings at their start) appears on a new pty, "
            "its link renamed to new_link (default: the link's trailing number plus one, ttyGSM0 to "
            "ttyGSM1); 30 s plays a stick that first comes back as a USB drive",
            {
                "absent_seconds": (2.0, "seconds the modem is absent before it appears under its new name"),
                "new_link": ("", 'the new link ("": the old link\'s trailing number plus one)'),
            },
        ),
        Scenario(
            "slow-reset",
            "after AT+CFUN=1,1 the modem is silent for reset_seconds (30 s for some industrial modems) "
            "before RDY",
            {"reset_seconds": (30.0, "seconds of silence between the OK of AT+CFUN=1,1 and RDY")},
        ),
        Scenario(
            "urc-flood",
            "unsolicited lines ^RSSI: 17, ^BOOT:20952548,0,0,0,72 and +CREG: 1 in turn, one every "
            "urc_interval seconds, and one between the information lines and the final result code of "
            "every answer (+CMGS included)",
            {"urc_interval": (0.1, "seconds between two unsolicited lines")},
        ),
        Scenario(
            "memory-full",
            "the message memories (memory_fill) are full of read messages that are not ours: a message the "
            "network delivers waits there, with no +CMTI, until an AT+CMGD makes room (then it is stored "
            "and announced); mending deletes the fillers",
            {"memory_fill": ("SM,ME,MT", "the memories filled, comma-separated")},
        ),
        Scenario(
            "no-credit",
            "every submission, to every recipient, is refused with +CMS ERROR: <credit_error>, as modems "
            "report an exhausted prepaid SIM or a barred subscription: 38, 41, 42, 47, 500 or one in the 300s",
            {"credit_error": (41, "the +CMS ERROR code: 38, 41, 42, 47, 500 or 300-399")},
        ),
        Scenario(
            "sim-removed",
            "the SIM is taken out: AT+CPIN? and SIM commands get +CME ERROR: 10 (+CMS ERROR: 310), the modem "
            "deregisters; sim-inserted (a run-time command, or removed_for seconds later) puts it back: "
            "ready, or asking for its PIN again when it has one",
            {"removed_for": (0.0, "seconds until the SIM is inserted again (0: until sim-inserted)")},
        ),
        Scenario(
            "deregistered",
            "the modem loses the network for deregistered_for seconds: AT+CREG? says deregistered_stat, "
            "+CREG: <stat> goes out under AT+CREG=1 or 2, and a submission gets +CMS ERROR: 331 (no network "
            "service); then it is registered again",
            {
                "deregistered_for": (5.0, "seconds without the network (0: until mended)"),
                "deregistered_stat": (2, "the +CREG status meanwhile: 2 (searching), 0 (not searching), 3, 4"),
            },
        ),
        Scenario(
            "held",
            "another program holds the port: a process named holder has it open, and a UUCP lock file "
            "LCK..<device> in lock_dir names its pid (optionally it flocks it too); it lets go after "
            "held_for seconds or when mended",
            {
                "holder": ("minicom", "the holding process's name (its /proc/<pid>/comm, at most 15 characters)"),
                "lock_dir": ("/var/lock", "where the lock file is made"),
                "held_for": (0.0, "seconds until the holder lets go (0: until mended)"),
                "held_flock": (False, "whether the holder also takes an exclusive flock on the device"),
            },
        ),
    ]
}
for _fault in FAULTS.values():
    _fault.options[FAULT_AFTER[0]] = FAULT_AFTER[1]
SCENARIOS.update(FAULTS)
#: A run-time command that is no failure of its own: it mends sim-removed.
MENDS = {"sim-inserted": "sim-removed"}


def split_name(name: str) -> List[str]:
    parts = [p.strip() for p in name.split("+") if p.strip()]
    unknown = [p for p in parts if p not in SCENARIOS]
    if unknown or not parts:
        raise ValueError(
            "unknown scenario %r; known: %s" % (name, ", ".join(SCENARIOS))
        )
    return parts


def _coerce(key: str, value: Any, default: Any) -> Any:
    if key == "report":
        if value not in OUTCOMES:
            raise ValueError("report must be one of %s" % ", ".join(OUTCOMES))
        return value
    if key == "report_routes":
        names = [name.strip() for name in str(value).split(",") if name.strip()]
        if names == ["none"]:
            return ()
        if not names or any(name not in ROUTES for name in names):
            raise ValueError('report_routes must be "none" or a list of %s' % ", ".join(ROUTES))
        return tuple(names)
    if key == "report_memory":
        if str(value).upper() not in ("SR", "SM", "ME"):
            raise ValueError('report_memory must be "SR", "SM" or "ME"')
        return str(value).upper()
    if key == "incoming_routes":
        names = [name.strip() for name in str(value).split(",") if name.strip()]
        if not names or any(name not in ("routed", "stored") for name in names):
            raise ValueError("incoming_routes must be a list of routed, stored")
        return tuple(names)
    if key == "smsc":
        if value and not is_number(str(value)):
            raise ValueError('smsc must be "+" and digits, the digits alone, or "" for none')
        return str(value)
    if key == "vanish_at":
        if isinstance(value, int) and not isinstance(value, bool):
            if value < 0:
                raise ValueError("vanish_at must be >= 0")
            return value
        text = str(value).strip().lower()
        if text.isdigit():
            return int(text)
        if text not in ("cmgs", "prompt", "pdu"):
            raise ValueError('vanish_at must be "cmgs", "prompt", "pdu" or a number')
        return text
    if key == "wedged_as":
        if str(value) not in ("error", "no-prompt"):
            raise ValueError('wedged_as must be "error" or "no-prompt"')
        return str(value)
    if key == "credit_error":
        code = int(value)
        if code not in CREDIT_ERRORS and not 300 <= code <= 399:
            raise ValueError("credit_error must be 38, 41, 42, 47, 500 or 300-399")
        return code
    if key == "deregistered_stat":
        code = int(value)
        if code not in (0, 2, 3, 4):
            raise ValueError("deregistered_stat must be 0, 2, 3 or 4")
        return code
    if key == "holder":
        name = str(value)
        if not name or len(name.encode("utf-8")) > 15 or "/" in name:
            raise ValueError("holder must be a name of 1 to 15 bytes without /")
        return name
    if key == "memory_fill":
        memories = tuple(n.strip().upper() for n in str(value).split(",") if n.strip())
        if not memories or any(n not in ("SM", "ME", "MT", "SR") for n in memories):
            raise ValueError("memory_fill must be a list of SM, ME, MT, SR")
        return memories
    if isinstance(default, bool):
        if isinstance(value, str):
            return value.strip().lower() in ("1", "true", "yes", "on")
        return bool(value)
    if isinstance(default, int):
        return int(value)
    if isinstance(default, float):
        return float(value)
    return str(value)


def resolve(name: str, options: Dict[str, Any]) -> Tuple[List[str], Dict[str, Any]]:
    """Check a scenario name and its options; return (parts, options with defaults)."""
    parts = split_name(name)
    known: Dict[str, Tuple[Any, str]] = dict(COMMON_OPTIONS)
    for part in parts:
        known.update(SCENARIOS[part].options)
    return parts, _checked(known, options, "scenario %r" % name)


def _checked(known: Dict[str, Tuple[Any, str]], options: Dict[str, Any], what: str) -> Dict[str, Any]:
    """``options`` checked against ``known`` (key: (default, text)), with the defaults filled in."""
    unknown = sorted(set(options) - set(known))
    if unknown:
        raise ValueError(
            "option(s) %s do not apply to %s; it takes: %s"
            % (", ".join(unknown), what, ", ".join(sorted(known)))
        )
    resolved = {key: _coerce(key, default, default) for key, (default, _) in known.items()}
    for key, value in options.items():
        try:
            resolved[key] = _coerce(key, value, known[key][0])
        except (TypeError, ValueError) as exc:
            raise ValueError("option %s=%r: %s" % (key, value, exc)) from None
    return resolved


def resolve_fault(name: str, options: Dict[str, Any]) -> Tuple[str, Dict[str, Any]]:
    """Check a run-time failure and its options (those of its scenario); return (name, options
    with defaults). ``sim-inserted`` is the mend of ``sim-removed``: (name, {}) as well."""
    if name in MENDS:
        if options:
            raise ValueError("%s takes no options" % name)
        return name, {}
    if name not in FAULTS:
        raise ValueError("unknown failure %r; known: %s" % (name, ", ".join(list(FAULTS) + list(MENDS))))
    return name, _checked(FAULTS[name].options, options, "failure %r" % name)


def describe() -> str:
    """Plain-text list of scenarios and options (for --help and the docstring)."""
    def wrap(text: str, indent: str) -> List[str]:
        return textwrap.wrap(text, 79, initial_indent=indent, subsequent_indent=indent + "  ")

    lines = ["Scenarios (combine with '+', e.g. pin+noise):"]
    for scenario in SCENARIOS.values():
        lines.append("  %s" % scenario.name)
        lines += wrap(scenario.summary, "      ")
        for key, (default, text) in scenario.options.items():
            lines += wrap("option %s (default %r): %s" % (key, default, text), "      ")
    lines.append("")
    lines.append("Options for every scenario (--option KEY=VALUE, or KEY=VALUE in Python):")
    for key, (default, text) in COMMON_OPTIONS.items():
        lines += wrap("%s (default %r): %s" % (key, default, text), "  ")
    return "\n".join(lines)
