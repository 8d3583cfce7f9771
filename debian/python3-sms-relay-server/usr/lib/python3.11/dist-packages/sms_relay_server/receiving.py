"""A worker's reading of received messages, between sends and while idle: each message the driver hands
over is kept in the store (flushed to disk) and only then let go by the modem (deleted from its memory,
or acknowledged to the network). A message kept and not yet let go when the relay stops is handed over
again after the restart, and the store keeps it once (by its parts' keys)."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict

import serial
from gsmmodem.exceptions import GsmModemException

from . import faults
from .incoming_config import IncomingSettings
from .models import NewIncoming

# While idle a worker waits for a wake (a message to send) in slices this long, taking what the port
# received after each without waiting for more: a message to send is never held up by a read.
WAKE_SLICE = 0.02
# How often a busy worker reads what came between two messages.
BETWEEN_SENDS_EVERY = 0.5


class Receiving:
    """What ``worker`` does with received messages; ``on_kept()`` is told of each new one (the webhook)."""

    def __init__(self, worker: Any, settings: IncomingSettings, on_kept: Callable[[], None],
                 acks: bool = False) -> None:
        """``acks``: an ACK texted back is noted with its message, for the silencer (silencer.py)."""
        self.worker = worker
        self.settings = settings
        self.on_kept = on_kept
        self.acks = acks
        self.last_read = 0.0
        self._restored_to = None  # type: Any  # the modem connection the held parts were given back to

    def modem_options(self) -> Dict[str, Any]:
        """GsmModem's keywords for receiving."""
        return {"owns_sim": self.settings.sim_is_ours, "part_timeout": self.settings.part_timeout,
                "keep_part": self._keep_part}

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
            try:
                if held:
                    modem.restoreIncomingParts(held)
            except (GsmModemException, serial.SerialException, OSError) as error:
                worker._drop()
                worker._failed(error)
                return
            self._restored_to = modem
        try:
            received = modem.pollIncoming(0.0)
        except (GsmModemException, serial.SerialException, OSError) as error:
            worker._drop()
            worker._failed(error)
            return
        for sms in received:
            faults.reach("incoming-read")
            kept, new = worker.store.keep_incoming(
                NewIncoming(
                    sender=sms.number or "",
                    text=sms.text,
                    modem=worker.modem_id,
                    centre_at=sms.time.timestamp() if sms.time is not None else None,  # timezone-aware
                    parts=sms.parts,
                    total=sms.total,
                    keys=tuple(sms.keys),
                ),
                webhook=self.settings.webhook is not None,
                reply_window=self.settings.reply_window,
                created_since=time.time() - self.settings.reply_window - worker.settings.max_expiry,
                acks=self.acks,
            )
            faults.reach("incoming-stored")
            if new:
                self.on_kept()
            worker.log.event("info", "received" if new else "received-again", id=kept.id, modem=worker.modem_id,
                             parts=sms.parts, of=sms.total, in_reply_to=kept.in_reply_to or "-")
            try:
                modem.confirmIncoming(sms)
            except (GsmModemException, serial.SerialException, OSError) as error:
                # Kept, not yet let go: the modem hands it over again, and the store knows it by its keys.
                worker._drop()
                worker._failed(error)
                return
            faults.reach("incoming-confirmed")
