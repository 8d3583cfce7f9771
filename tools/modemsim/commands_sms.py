"""The message service (3GPP TS 27.005): settings, storage, AT+CMGS and what follows
the prompt, and the status reports the network sends back, routed as AT+CNMI says."""

from __future__ import annotations

import binascii
from typing import TYPE_CHECKING, Any, Dict, List

from . import gsm7
from .atsyntax import PROMPT, Final, int_param
from .network import DS_ROUTES, is_number
from .pdu import PduError, alphabet, decode_submit
from .incoming import MT_ROUTES
from .state import ModemState

if TYPE_CHECKING:
    from .modem import Answer, Args, Handler, Submission


TEXT_MODE_SEPTETS = 160  # one message: 160 septets, or 140 octets
# What the modem writes as it starts again.
# Unsolicited codes of a flood, between lines of noise.
FLOOD_LINES = ["RING", '+CMTI: "SM",3', "^RSSI:17", "+CREG: 1"]
STARTUP_LINES = ("RDY", "+CFUN: 1", "+CPIN: READY", "SMS Ready", "Call Ready")


class SmsCommands(ModemState):
    """The message service commands of :class:`modemsim.modem.Modem`, sending included."""

    def command_table(self) -> Dict[str, Handler]:
        """The commands of this family, by name."""
        return {
            "+CSMS": self._csms,
            "+CSCA": self._csca,
            "+CMGF": self._cmgf,
            "+CPMS": self._cpms,
            "+CNMI": self._cnmi,
            "+CSMP": self._csmp,
            "+CSDH": self._csdh,
            "+CMGS": self._cmgs,
            "+CMGL": self._cmgl,
            "+CMGR": self._cmgr,
            "+CMGD": self._cmgd,
            "+CNMA": self._cnma,
        }

    def _csms(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSMS: %d,1,1,1" % self.csms_service]
        if form == "test":
            return ["+CSMS: (0,1)"]
        if form == "set":
            self.csms_service = int_param(args[0], 0, 1)
            return ["+CSMS: 1,1,1"]
        raise Final("ERROR")

    def _csca(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim(sms=True)
        if form == "read":
            if not self.smsc:
                return ['+CSCA: "",129']
            toa = 145 if self.smsc.startswith("+") else 129
            return ['+CSCA: "%s",%d' % (self._cs_out(self.smsc), toa)]
        if form == "set" and args[0] is not None:
            number = self._cs_in(args[0])
            if number and not is_number(number):
                raise self.cms(304)
            if len(args) > 1 and args[1] is not None:
                toa = int_param(args[1], 0, 255)
                if toa == 145 and not number.startswith("+"):
                    number = "+" + number
            self.smsc = number
            return []
        raise Final("ERROR")

    def _cmgf(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CMGF: %d" % self.cmgf]
        if form == "test":
            return ["+CMGF: (0,1)"]
        if form == "set":
            self.cmgf = int_param(args[0], 0, 1, 0)
            return []
        raise Final("ERROR")

    def _cpms(self, form: str, args: Args) -> Answer:
        if form == "test":
            mems = "(%s)" % ",".join('"%s"' % m for m in self.memories)
            return ["+CPMS: %s,%s,%s" % (mems, mems, mems)]
        self._need_sim(sms=True)
        if form == "read":
            return ["+CPMS: " + ",".join(
                '"%s",%d,%d' % (m, len(self.storage[m]), self.storage_size) for m in self.cpms)]
        if form == "set":
            for index, value in enumerate(args[:3]):
                if value is None:
                    continue
                if value.upper() not in self.memories:
                    raise self.cms(302)
                self.cpms[index] = value.upper()
            return ["+CPMS: " + ",".join(
                "%d,%d" % (len(self.storage[m]), self.storage_size) for m in self.cpms)]
        raise Final("ERROR")

    def _cnmi(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CNMI: " + ",".join(str(v) for v in self.cnmi)]
        if form == "test":
            return ["+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"]
        if form == "set":
            values = list(self.cnmi)
            for index, value in enumerate(args[:5]):
                if value is not None:
                    values[index] = int_param(value, 0, 3)
            route = DS_ROUTES.get(values[3])
            if values[3] > 2 or (route is not None and route not in self.report_routes):
                raise self.cms(303)
            if values[1] in MT_ROUTES and MT_ROUTES[values[1]] not in self.incoming_routes:
                raise self.cms(303)
            self.cnmi = values
            return []
        raise Final("ERROR")

    def _csmp(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSMP: " + ",".join(str(v) for v in self.csmp)]
        if form == "test":
            return []
        if form == "set":
            for index, value in enumerate(args[:4]):
                if value is not None:
                    self.csmp[index] = int_param(value, 0, 255)
            return []
        raise Final("ERROR")

    def _csdh(self, form: str, args: Args) -> Answer:
        if form == "read":
            return ["+CSDH: %d" % self.csdh]
        if form == "test":
            return ["+CSDH: (0,1)"]
        self.csdh = int_param(args[0] if args else None, 0, 1, 0)
        return []

    def _cmgl(self, form: str, args: Args) -> Answer:
        if form == "test":
            if self.cmgf:
                return ['+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")']
            return ["+CMGL: (0-4)"]
        self._need_sim(sms=True)
        if form not in ("set", "exec") or self.cmgf:
            return []  # text-mode listings are not simulated
        wanted = int_param(args[0] if args else None, 0, 4, 0)  # 0, received unread, by default
        answer: List[str] = []
        for index, entry in sorted(self.storage[self.cpms[0]].items()):
            stat, pdu, length = entry
            if wanted in (4, stat):
                answer += ["+CMGL: %d,%d,,%d" % (index, stat, length), pdu]
                entry[0] = 1 if stat == 0 else stat  # listed is read, as with AT+CMGR
        return answer

    def _cmgr(self, form: str, args: Args) -> Answer:
        if form == "test":
            return []
        self._need_sim(sms=True)
        if form != "set":
            raise Final("ERROR")
        index = int_param(args[0], 0, 65535)
        entry = self.storage[self.cpms[0]].get(index)
        if entry is None:
            raise self.cms(321)
        stat, pdu, length = entry
        entry[0] = 1 if stat == 0 else stat  # read now
        return ["+CMGR: %d,,%d" % (stat, length), pdu]

    def _cmgd(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CMGD: (%s),(0-4)" % ",".join(str(i) for i in sorted(self.storage[self.cpms[0]]))]
        self._need_sim(sms=True)
        if form != "set":
            raise Final("ERROR")
        index = int_param(args[0], 0, 65535)
        flag = int_param(args[1] if len(args) > 1 else None, 0, 4, 0)
        memory = self.storage[self.cpms[0]]
        if flag == 0:
            memory.pop(index, None)
        else:
            memory.clear()  # every flag deletes at least the read reports, all this memory holds
        self.after_answer.append(self.release_held)  # what waited is announced after the OK
        return []

    def _cnma(self, form: str, args: Args) -> Answer:
        if form == "test":
            return ["+CNMA: (0-2)"] if self.cmgf == 0 else []
        if self.csms_service == 1 and self.acknowledged():
            return []
        if self.csms_service != 1 or self.acks_expected == 0:
            raise self.cms(340)  # no +CNMA acknowledgement expected
        self.acks_expected -= 1
        return []

    def _cmgs(self, form: str, args: Args) -> Any:
        if form == "test":
            return []
        if form != "set":
            raise Final("ERROR")
        self._need_sim(sms=True)
        self.cmgs_count += 1
        if self.cmgf == 0:
            self.cmgs_length = int_param(args[0], 1, 255)
        else:
            if args[0] is None:
                raise self.cms(305)
            number = self._cs_in(args[0])
            if len(args) > 1 and args[1] is not None:
                toa = int_param(args[1], 0, 255)
            else:
                toa = 145 if number.startswith("+") else 129
            if not is_number(number):
                raise self.cms(305)
            digits = number[1:] if number.startswith("+") else number
            self.text_dest = (("+" + digits) if toa == 145 else digits, toa)
        return PROMPT

    def _submit(self, kind: str) -> None:
        self._flush_echo()
        faulty = self._at_this_part()
        if self.vanish_at == "pdu" and faulty:
            self._vanish()
            return
        out = self._noise() if self.noise else b""
        if self.unsolicited:  # every kind of code between Ctrl-Z and +CMGS
            out = self._urcs([line for _ in range(4) for line in self._urc_group()])
        read = self._read_pdu if kind == "pdu" else self._read_text
        try:
            number, toa, encoding, text, concat, smsc, report, pdu = read()
            if self.submit_error is not None and faulty:
                raise self.cms(self.submit_error)
            wedged = self.wedged_error()
            if wedged is not None:
                raise self.cms(wedged)
            if self.deregistered is not None:
                raise self.cms(331)  # no network service
            if self.no_credit is not None:
                raise self.cms(self.no_credit)
            if number in self.refused:
                raise self.cms(1)
            if not smsc:
                raise self.cms(330)
        except Final as exc:
            self._write(out + self._final(exc.text))
            return
        if self.restarts and faulty:
            self._restart(number, toa, encoding, text, concat, report, pdu)
            return
        mr = self.network.next_reference()
        if out:
            self._write(out)
        if self.delay and faulty:
            self._flush_echo()
            self.actions.append(("pause", self.delay))
        self.actions.append(("part", {
            "number": number, "reference": mr, "pdu": pdu, "encoding": encoding, "text": text,
            "sequence": concat.sequence if concat else 1, "of": concat.total if concat else 1,
            "status_report": report,
        }))
        message = self.network.reassemble(number, toa, encoding, text, concat, mr)
        if message is not None:
            self.actions.append(("message", message))
        if self.flood_seconds and faulty:  # the network has the part; its answer waits behind the flood
            self._pour_flood()
        self._write(self._info(["+CMGS: %s" % self.number_out(mr)]) + self.flood_line() + self._final("OK"))
        if report:
            for delay, due in self.network.reports(mr, number, toa):
                self.timer_count += 1
                self.timers[self.timer_count] = due
                self.actions.append(("timer", (delay, self.timer_count)))

    def _restart(self, *submission: Any) -> None:
        """The modem resets with the part just typed: maybe sent, never answered."""
        number, toa, encoding, text, concat, report, pdu = submission
        if self.opt["restart_sent"]:
            mr = self.network.next_reference()
            self.actions.append(("part", {
                "number": number, "reference": mr, "pdu": pdu, "encoding": encoding, "text": text,
                "sequence": concat.sequence if concat else 1, "of": concat.total if concat else 1,
                "status_report": report,
            }))
            message = self.network.reassemble(number, toa, encoding, text, concat, mr)
            if message is not None:
                self.actions.append(("message", message))
        self.actions.append(("pause", 0.05))
        self._reset_profile()
        self.cmgf = 0
        self.cnmi = [2, 1, 0, 0, 0]
        self.csms_service = self.opt["csms"]
        self._write(b"".join(self._line(line) for line in STARTUP_LINES))

    def _pour_flood(self) -> None:
        """flood_seconds of noise and unsolicited lines, about 1 KB every 10 ms."""
        chunk = b"".join(self._noise() + self._urcs(FLOOD_LINES) for _ in range(16))
        for _ in range(max(1, int(self.flood_seconds / 0.01))):
            self.actions.append(("write", chunk))
            self.actions.append(("pause", 0.01))

    def _read_pdu(self) -> Submission:
        hex_text = bytes(self.data).decode("latin-1")
        hex_text = "".join(hex_text.split())
        try:
            submit = decode_submit(hex_text, self.cmgs_length)
        except PduError:
            raise self.cms(304) from None
        smsc = submit.smsc.number if submit.smsc else self.smsc
        dest = submit.destination
        return (dest.number, dest.toa, submit.encoding, submit.text, submit.concat, smsc,
                submit.status_report_request, hex_text.upper())

    def _read_text(self) -> Submission:
        raw = bytes(self.data).decode("latin-1")
        encoding = alphabet(self.csmp[3])
        try:
            if encoding == "gsm7":
                # What the network gets: a character the alphabet lacks goes as "?".
                text = "".join(ch if ch in gsm7.CHAR_TO_SEPTETS else "?" for ch in self._cs_in(raw))
                size = sum(len(gsm7.CHAR_TO_SEPTETS[ch]) for ch in text)
            else:
                octets = binascii.unhexlify("".join(raw.split()))
                text = octets.decode("latin-1" if encoding == "8bit" else "utf-16-be")
                size = len(octets) * 8 // 7  # in septets, as the limit below
        except (Final, binascii.Error, ValueError):
            raise self.cms(305) from None
        if size > TEXT_MODE_SEPTETS:
            raise self.cms(305)  # text mode sends one message, never parts
        number, toa = self.text_dest
        return number, toa, encoding, text, None, self.smsc, bool(self.csmp[0] & 0x20), None
