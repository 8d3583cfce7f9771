"""Status reports reaching the client: routed as "+CDS" lines or stored with a
"+CDSI" indication, as AT+CNMI <ds> chose, and held back while a message is
being typed at the prompt. The network (network.py) says when and what."""

from __future__ import annotations

import datetime

from .network import DS_ROUTES, Report, now, smsc_part
from .state import ModemState

STAMP = "%y/%m/%d,%H:%M:%S+00"  # a text-mode time: the network's times are whole UTC seconds


class ReportRouting(ModemState):
    """How :class:`modemsim.modem.Modem` hands a due status report to the client."""

    def fire(self, token: int) -> None:
        """A timer falls due: a status report is routed as AT+CNMI <ds> says and recorded: route it as AT+CNMI <ds> says and record it."""
        report = self.timers.pop(token)
        if callable(report):  # a delivery's timer (incoming.py)
            report()
            return
        finalized = now()
        tpdu = report.tpdu(finalized)
        record = {
            "reference": report.reference,
            "number": report.number,
            "status": report.status,
            "foreign": report.foreign,
            "pdu": tpdu.hex().upper(),
            "route": DS_ROUTES.get(self.cnmi[3], "none"),
        }
        if record["route"] == "routed":
            out = self._cds_line(report, tpdu, finalized)
            if self.csms_service == 1:
                self.acks_expected += 1
        elif record["route"] == "stored":
            memory = self.storage[self.report_memory]
            index = next(i for i in range(1, self.storage_size + 2) if i not in memory)
            if index > self.storage_size:
                record["route"] = "lost: storage full"
                out = b""
            else:
                memory[index] = [0, (smsc_part(self.smsc) + tpdu).hex().upper(), len(tpdu)]
                record["index"] = index
                out = self._urcs(['+CDSI: "%s",%d' % (self.report_memory, index)])
        else:
            out = b""
        self.actions.append(("report", record))
        if self.mode != "command":
            self.deferred += out  # a modem does not interrupt a message being typed
        else:
            self._write(out)

    def _cds_line(self, report: Report, tpdu: bytes, finalized: datetime.datetime) -> bytes:
        if self.cmgf == 0:
            # The PDU line follows its header directly, without a blank line between.
            return self._info(["+CDS: %d" % len(tpdu), tpdu.hex().upper()])
        return self._urcs(['+CDS: 6,%d,"%s",%d,"%s","%s",%d' % (
            report.reference, report.number, report.toa, report.sent.strftime(STAMP),
            finalized.strftime(STAMP), report.status)])
