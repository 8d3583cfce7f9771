"""A worker's reading of received messages, between sends and while idle: each message the driver hands
over is kept in the store (flushed to disk) and only then let go by the modem (deleted from its memory,
or acknowledged to the network). A message kept and not yet let go when the relay stops is handed over
again after the restart, and the store keeps it once (by the entry it was read from, its parts' keys,
or its acknowledgement still owed). Each entry the modem announces is noted in the store before it is
read, and given back to the driver after every start; the driver also lists the unread entries then.
The worker reads how full the memory is (AT+CPMS) every MEMORY_EVERY seconds: a full one is said once in
the log, and one full of entries the relay may not delete stops the modem receiving (healthz says so)."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, Optional

import serial
from gsmmodem.exceptions import GsmModemException

from .. import faults
from .settings import IncomingSettings
from ..models import MemoryState, NewIncoming

# While idle a worker waits for a wake (a message to send) in slices this long, taking what the port
# received after each without waiting for more: a message to send is never held up by a read.
WAKE_SLICE = 0.02
# How often a busy worker reads what came between two messages.
BETWEEN_SENDS_EVERY = 0.5
# How often a worker reads how full its modem's message memory is (AT+CPMS?).
MEMORY_EVERY = 5.0


class Receiving:
    """What ``worker`` does with received messages; ``on_kept()`` is told of each new one (the webhook)."""

    def __init__(self, worker: Any, settings: IncomingSettings, on_kept: Callable[[], None],
                 acks: bool = False) -> None:
        """``acks``: an ACK texted back is noted with its message, for the silencer (alerting/silencer.py)."""
        self.worker = worker
        self.settings = settings
        self.on_kept = on_kept
        self.acks = acks
        self.last_read = 0.0
        self._restored_to = None  # type: Any  # the modem connection the held parts were given back to
        self._memory_read_at = 0.0
        self.memory = None  # type: Optional[MemoryState]  # as read last on this connection

    def modem_options(self) -> Dict[str, Any]:
        """GsmModem's keywords for receiving."""
        return {"owns_sim": self.settings.sim_is_ours, "part_timeout": self.settings.part_timeout,
                "keep_part": self._keep_part, "note_entries": self._note_entries, "entry_gone": self._entry_gone,
                "on_drop": self._dropped}

    def _note_entries(self, entries: Any) -> None:
        """Entries announced (or listed), kept (flushed) before the driver reads them."""
        self.worker.store.note_incoming_entries(self.worker.modem_id, entries)
        faults.reach("incoming-noted")

    def _entry_gone(self, memory: str, index: int) -> None:
        self.worker.store.incoming_entry_gone(self.worker.modem_id, memory, index)

    def _dropped(self, key: str, reason: str) -> None:
        """A copy the driver dropped as a repeat: one line with its reason."""
        self.worker.log.event("info", "received-again", modem=self.worker.modem_id, key=key, reason=reason)

    def _keep_part(self, key: str, pdu: str) -> None:
        """A routed part held for its siblings, kept (flushed) before the driver acknowledges it."""
        self.worker.store.hold_incoming_part(self.worker.modem_id, key, pdu)
        faults.reach("incoming-part-held")

    def between_sends(self) -> None:
        """Between two messages: what the driver gathered during the sends, without waiting for more."""
        if time.monotonic() - self.last_read > BETWEEN_SENDS_EVERY:
            self.collect()

    def idle(self, wait: float, wake: Any) -> bool:
        """Reads received messages for up to ``wait`` seconds; True as soon as ``wake`` (an Event) is set."""
        end = time.monotonic() + wait
        while True:
            self.collect()
            remaining = end - time.monotonic()
            if remaining <= 0 or self.worker.modem is None:
                return wake.is_set()
            if wake.wait(min(WAKE_SLICE, remaining)):
                return True

    def collect(self) -> None:
        """Keeps each message the modem has received (without waiting for more), then lets the modem go of it."""
        worker = self.worker
        modem = worker.modem
        if modem is None:
            return
        self.last_read = time.monotonic()
        if self._restored_to is not modem:
            # A new connection (a restart, a re-plugged modem): the parts held on an earlier one wait
            # for their siblings again.
            held = worker.store.held_incoming_parts(worker.modem_id)
            noted = worker.store.noted_incoming_entries(worker.modem_id)
            try:
                if held:
                    modem.restoreIncomingParts(held)
                if noted:  # announced to an earlier connection (or process) and not yet gone
                    modem.restoreIncomingEntries(noted)
            except (GsmModemException, serial.SerialException, OSError) as error:
                worker.modem_failed(error)
                return
            self._restored_to = modem
            self._memory_read_at = 0.0
        first = self._memory_read_at == 0.0
        try:
            received = modem.pollIncoming(0.0)
        except (GsmModemException, serial.SerialException, OSError) as error:
            worker.modem_failed(error)
            return
        if first:
            # As the connection found it (full, perhaps, of what a stop left behind), with what the first
            # poll listed in hand: the entries left over are those the relay may not take.
            self._read_memory()
            if worker.modem is None:
                return
        for sms in received:
            faults.reach("incoming-read")
            kept, new = worker.store.keep_incoming(
                NewIncoming(
                    sender=sms.number or "",
                    sender_type=getattr(sms, "numberType", None),   # a driver that does not say: from its form alone
                    text=sms.text,
                    modem=worker.modem_id,
                    centre_at=sms.time.timestamp() if sms.time is not None else None,  # timezone-aware
                    parts=sms.parts,
                    total=sms.total,
                    keys=tuple(sms.keys),
                    stored=tuple(sms.stored),
                    owed=sms.owed,
                ),
                webhook=self.settings.webhook is not None,
                reply_window=self.settings.reply_window,
                created_since=time.time() - self.settings.reply_window - worker.settings.max_expiry,
                acks=self.acks,
                country=worker.country,
            )
            faults.reach("incoming-stored")
            if new:
                self.on_kept()
            if new:
                worker.log.event("info", "received", id=kept.id, modem=worker.modem_id, parts=sms.parts,
                                 of=sms.total, in_reply_to=kept.in_reply_to or "-")
            else:
                worker.log.event("info", "received-again", id=kept.id, modem=worker.modem_id, parts=sms.parts,
                                 of=sms.total, reason=repeat_reason(sms))
            if new and kept.ack == "ignored":   # "why did my ACK do nothing?": one line to grep for
                worker.log.event("info", "ack-ignored", id=kept.id, reason=kept.ack_reason or "-")
            elif new and kept.ack in ("resolved", "already"):
                worker.log.event("info", "ack-" + kept.ack, id=kept.id)
            try:
                modem.confirmIncoming(sms)
            except (GsmModemException, serial.SerialException, OSError) as error:
                # Kept, not yet let go: the modem hands it over again, and the store knows it by its keys.
                worker.modem_failed(error)
                return
            if sms.owed and sms.total == 1 and sms.acknowledged:
                worker.store.incoming_acknowledged(worker.modem_id, sms.keys[0])
            faults.reach("incoming-confirmed")
        # A full memory is read again after each batch let go: room made is said at once.
        if time.monotonic() - self._memory_read_at > MEMORY_EVERY or (received and self.memory and self.memory.full):
            self._read_memory()

    def _read_memory(self) -> None:
        """Reads how full the message memory is; says once in the log when it becomes full and when it no
        longer is, and notes it in the store (the metrics, the status page and healthz read it there)."""
        worker = self.worker
        modem = worker.modem
        if modem is None:
            return
        self._memory_read_at = time.monotonic()
        try:
            use = modem.incomingMemory()
        except (GsmModemException, serial.SerialException, OSError) as error:
            worker.modem_failed(error)
            return
        state = None if use is None else MemoryState(use.name, use.used, use.total, use.others)
        before = self.memory
        self.memory = state
        if state != before:
            worker.store.note_modem_memory(worker.modem_id, state)
        was_full = before is not None and before.full
        if state is not None and state.full and not was_full:
            worker.log.event("warning", "modem-memory-full", modem=worker.modem_id, memory=state.name,
                             used=state.used, total=state.total, others=state.others,
                             receiving="stopped" if state.blocked else "held back until entries are deleted")
        elif was_full and state is not None and not state.full:
            worker.log.event("info", "modem-memory-free", modem=worker.modem_id, memory=state.name,
                             used=state.used, total=state.total)

    @property
    def stopped(self) -> bool:
        """Whether the modem receives nothing more: its memory is full of entries the relay may not delete."""
        return self.memory is not None and self.memory.blocked


def repeat_reason(sms: Any) -> str:
    """Why the store took a message handed over as a copy of one it kept (incoming_store._known_incoming)."""
    if sms.total > 1:
        return "every part's key is a part of a message kept already"
    if sms.stored:
        memory, index, _ = sms.stored[0]
        return "kept already from entry %s %d, which a stop left in the memory" % (memory, index)
    if sms.owed:
        return "delivered again: kept before its acknowledgement (AT+CNMA) went through"
    return "its key is that of a message kept before entries were noted"
