"""The store's side of escalating receivers: a chain per FIRING notification, the step it pages next and
when, each number each step paged. Every change is one guarded statement whose row count decides, in the
transaction that queues what it pages: a step is paged (its texts queued, its calls asked for) in the
same transaction that moves the chain past it, so a kill -9 at any point leaves it either not paged and
still due, or paged and the next one timed; two hosts never page it both. Mixed into the Store."""

from __future__ import annotations

import datetime
import json
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..escalation_texts import acked_text
from . import escalation_counts
from .errors import Conflict

# Chains looked at per pass, at most.
DUE_LIMIT = 50


class EscalationStore:
    """Methods of the Store (``self.db`` is its connector, ``self.host`` this host)."""

    db: Any
    host: str

    # -- inside the notification's transaction ------------------------------------------------------

    def _escalation_recipients(self, item: Any, notification_id: int, firing: Optional[Dict[str, Any]],
                               text: str, now: float) -> Tuple[str, ...]:
        """Whom a notification of an escalating receiver texts at once: a FIRING nobody (its chain starts,
        its first step due now, unless a chain of its group runs already); a RESOLVED the numbers the
        chain of the FIRING it ends paged so far, that chain stopped."""
        if item.status == "firing":
            if self.db.fetch_one("running_chain_of_group", {"receiver": item.receiver,
                                                            "group_key": item.group_key}) is None:
                names = json.loads(item.alert_names)
                self.db.execute("start_chain", {"id": notification_id, "receiver": item.receiver,
                                                "group_key": item.group_key, "alert": names[0] if names else "alert",
                                                "body": text, "now": now, "expires_at": item.expires_at})
            return ()
        if firing is None:
            return ()
        chain = self.db.fetch_one("chain", {"id": firing["id"]})
        if chain is None:
            return ()
        if self.db.execute("end_chain", {"id": chain["notification_id"], "state": "resolved", "now": now,
                                         "by": None}) == 1:
            self.db.execute("cancel_chain_calls", {"id": chain["notification_id"], "now": now})
        return tuple(self._paged(chain["notification_id"]))

    def _chain_acked(self, notification_id: int, by: str, now: float) -> bool:
        """Inside keep_incoming's transaction, for an ACK of ``notification_id`` noted: its chain stops
        (no step after this moment). Whether a running chain stopped."""
        if self.db.execute("end_chain", {"id": notification_id, "state": "acked", "now": now, "by": by}) != 1:
            return False
        self.db.execute("cancel_chain_calls", {"id": notification_id, "now": now})
        chain = self.db.fetch_one("chain", {"id": notification_id})
        if chain is not None:
            waited = max(0.0, now - float(chain["started_at"]))
            self._bump_escalation(escalation_counts.ack_bucket_of(waited))
            self._bump_escalation(escalation_counts.ACK_SUM_MS, int(waited * 1000))
        return True

    def _bump_escalation(self, name: str, by: int = 1) -> None:
        self.db.execute("bump_counter", {"name": name, "by": by})

    def _tell_chain_acked(self, ack_id: int, until: float, now: float) -> Tuple[bool, Optional[int]]:
        """Inside ack_silenced's transaction: when the ACK is of a chain's notification, every number the
        chain paged is told once (ACKED ... by ..., silenced until ...) instead of the sender alone. (True,
        the message to the sender, or None when the chain's numbers were told already); (False, None)
        for an ACK of no chain."""
        chain = self.db.fetch_one("chain_of_ack", {"id": ack_id})
        if chain is None:
            return False, None
        if self.db.execute("tell_chain", {"id": chain["notification_id"]}) != 1:
            return True, None
        ack = self.db.fetch_one("SELECT sender, to_number FROM acks WHERE id = :id", {"id": ack_id})
        assert ack is not None
        by = chain["acked_by"] or ack["to_number"]
        text = acked_text(chain["alert"], int(chain["notification_id"]), by,
                          datetime.datetime.fromtimestamp(until, datetime.timezone.utc))
        answer = None
        for number in self._paged(chain["notification_id"]):
            message = self._queue_text(chain, number, text, now, max(until, now + 3600))
            if number == ack["to_number"]:
                answer = message
        return True, answer

    def _paged(self, chain_id: int) -> List[str]:
        return [row["number"] for row in self.db.fetch_all("chain_paged_numbers", {"id": chain_id})]

    def _queue_text(self, chain: Dict[str, Any], number: str, text: str, now: float, expires_at: float,
                    linked: bool = False) -> int:
        row = self.db.fetch_one("insert_message", {"to": number, "text": text, "report": 0, "now": now,
                                                   "expires_at": expires_at, "key": None})
        assert row is not None
        if linked:   # a reply to it names the chain's notification: an ACK by reply finds it
            self.db.execute("insert_notification_message", {"id": chain["notification_id"], "message_id": row["id"],
                                                            "to": number})
        return int(row["id"])

    # -- what the escalator asks ---------------------------------------------------------------------

    def chains_due(self, limit: int = DUE_LIMIT) -> List[Dict[str, Any]]:
        return self.db.fetch_all("chains_due", {"now": time.time(), "host": self.host, "limit": limit})

    def chains_next_due(self) -> Optional[float]:
        row = self.db.fetch_one("chains_next_due")
        return None if row is None else row["due_at"]

    def chain(self, notification_id: int) -> Optional[Dict[str, Any]]:
        return self.db.fetch_one("chain", {"id": notification_id})

    def chain_pages(self, notification_id: int) -> List[Dict[str, Any]]:
        return self.db.fetch_all("chain_pages_of", {"id": notification_id})

    def chains_in_progress(self) -> List[Dict[str, Any]]:
        return self.db.fetch_all("chains_in_progress")

    def drop_chain(self, notification_id: int) -> bool:
        """A chain whose receiver is no longer escalating ends ("dropped"), its calls not yet made with it."""
        now = time.time()
        with self.db.transaction():
            if self.db.execute("end_chain", {"id": notification_id, "state": "dropped", "now": now, "by": None}) != 1:
                return False
            self.db.execute("cancel_chain_calls", {"id": notification_id, "now": now})
        return True

    def claim_chain(self, notification_id: int, seconds: float) -> bool:
        """This host drives the chain for the next ``seconds``: False when another living host does, or it
        ended."""
        now = time.time()
        with self.db.transaction(flush=False):
            return self.db.execute("claim_chain", {"id": notification_id, "host": self.host, "now": now,
                                                   "until": now + seconds}) == 1

    def renew_chain_claims(self, seconds: float) -> int:
        now = time.time()
        with self.db.transaction(flush=False):
            return self.db.execute("renew_chain_claims", {"host": self.host, "now": now, "until": now + seconds})

    def page_step(self, chain: Dict[str, Any], texts: Sequence[str], calls: Sequence[str], next_at: float,
                  ring_seconds: float, answer_is_ack: bool = False) -> bool:
        """Pages step ``chain["step"]``: a text of the chain's FIRING text to each of ``texts``, a call asked
        of the modems for each of ``calls``, and the chain moved past it, due again at ``next_at``; all
        in one transaction. False (nothing paged) when the chain is no longer at that step or held by
        this host: another host paged it, or an ACK or a RESOLVED ended it meanwhile."""
        now = time.time()
        step = int(chain["step"])
        try:
            with self.db.transaction():
                if self.db.execute("advance_chain", {"id": chain["notification_id"], "step": step,
                                                     "next_at": next_at, "host": self.host}) != 1:
                    raise Conflict("the chain %s is past step %d" % (chain["notification_id"], step))
                for number in texts:
                    message = self._queue_text(chain, number, chain["body"], now, chain["expires_at"], linked=True)
                    self._page(chain, step, "text", number, message, now)
                for number in calls:
                    self._page(chain, step, "call", number, None, now, ring_seconds, answer_is_ack)
                self._bump_escalation(escalation_counts.step_name(chain["receiver"], step + 1))
        except Conflict:
            return False
        return True

    def _page(self, chain: Dict[str, Any], step: int, kind: str, number: str, message: Optional[int], now: float,
              ring_seconds: Optional[float] = None, answer_is_ack: bool = False) -> None:
        if self.db.execute("insert_chain_page", {
                "id": chain["notification_id"], "step": step, "kind": kind, "number": number, "message_id": message,
                "now": now, "call_state": "queued" if kind == "call" else None, "ring_seconds": ring_seconds,
                "answer_is_ack": int(answer_is_ack)}) != 1:
            raise Conflict("step %d of chain %s paged %s already" % (step, chain["notification_id"], number))

    def exhaust_chain(self, chain: Dict[str, Any], text: str) -> bool:
        """The chain's last step waited in vain: it ends, and every number it paged is told once, in one
        transaction. False when it ended otherwise first, or moved on."""
        now = time.time()
        with self.db.transaction():
            if self.db.execute("end_chain_at_step", {"id": chain["notification_id"], "state": "exhausted",
                                                     "now": now, "step": chain["step"], "host": self.host}) != 1:
                return False
            self.db.execute("cancel_chain_calls", {"id": chain["notification_id"], "now": now})
            self.db.execute("tell_chain", {"id": chain["notification_id"]})
            for number in self._paged(chain["notification_id"]):
                self._queue_text(chain, number, text, now, now + 3600)
        return True

    # -- calls, served by the modem workers ------------------------------------------------------------

    def queued_calls(self) -> List[Dict[str, Any]]:
        return self.db.fetch_all("queued_calls")

    def claim_call(self, page_id: int, modem: str) -> bool:
        with self.db.transaction():
            return self.db.execute("claim_call", {"id": page_id, "modem": modem, "host": self.host}) == 1

    def call_done(self, page_id: int, outcome: str, modem: str = "", silences: bool = True) -> str:
        """A call ended with ``outcome``, recorded on its page. A call picked up whose step counts that as an
        ACK stops the chain in the same transaction: with Alertmanager to ask (``silences``), an ACK for
        the silencer, kept with a received message of the pickup (as a reply would be); without, the
        numbers paged are told at once. What it did: "recorded", "acked", or "settled" (already done)."""
        now = time.time()
        with self.db.transaction():
            if self.db.execute("call_done", {"id": page_id, "outcome": outcome, "now": now}) != 1:
                return "settled"
            self._bump_escalation(escalation_counts.call_name(outcome))
            page = self.db.fetch_one("call_page", {"id": page_id})
            assert page is not None
            if outcome != "answered" or not page["answer_is_ack"]:
                return "recorded"
            chain = self.db.fetch_one("chain", {"id": page["chain_id"]})
            assert chain is not None
            if not silences:
                if not self._chain_acked(int(chain["notification_id"]), page["number"], now):
                    return "recorded"
                self.db.execute("tell_chain", {"id": chain["notification_id"]})
                text = acked_text(chain["alert"], int(chain["notification_id"]), page["number"], None)
                for number in self._paged(chain["notification_id"]):
                    self._queue_text(chain, number, text, now, now + 3600)
                return "acked"
            if chain["state"] != "running":
                return "recorded"
            row = self.db.fetch_one("insert_call_pickup", {"sender": page["number"], "modem": modem, "now": now,
                                                           "text": "(call picked up: ACK #%d)" % chain["notification_id"]})
            assert row is not None
            self.db.execute("insert_ack", {"incoming_id": row["id"], "notification_id": chain["notification_id"],
                                           "sender": page["number"], "to_number": page["number"], "now": now,
                                           "state": "pending", "silence_id": None, "until": None, "answer_id": None})
            self.db.execute("set_incoming_ack", {"id": row["id"], "ack": "silenced"})
            self._chain_acked(int(chain["notification_id"]), page["number"], now)
            return "acked"

    def unclaim_call(self, page_id: int, modem: str) -> bool:
        """A modem that cannot call gives the call back for another."""
        with self.db.transaction():
            return self.db.execute("unclaim_call", {"id": page_id, "modem": modem}) == 1

    def call_as_text(self, page_id: int) -> bool:
        """No modem can call: the call is settled as failed and its number texted the chain's text instead
        (unless that step texted it already), in one transaction."""
        now = time.time()
        with self.db.transaction():
            if self.db.execute("call_done", {"id": page_id, "outcome": "failed", "now": now}) != 1:
                return False
            self._bump_escalation(escalation_counts.call_name("failed"))
            page = self.db.fetch_one("call_page", {"id": page_id})
            assert page is not None
            chain = self.db.fetch_one("chain", {"id": page["chain_id"]})
            assert chain is not None
            texted = self.db.fetch_one("SELECT id FROM chain_pages WHERE chain_id = :id AND step = :step AND "
                                       "kind = 'text' AND number = :number",
                                       {"id": page["chain_id"], "step": page["step"], "number": page["number"]})
            if chain["state"] != "running" or texted is not None:
                return True
            message = self._queue_text(chain, page["number"], chain["body"], now, chain["expires_at"], linked=True)
            self._page(chain, int(page["step"]), "text", page["number"], message, now)
        return True

    def settle_calls_in_doubt(self) -> int:
        """At start: a call this host was dialing when it stopped is settled as failed (never dialed again:
        the phone may have rung)."""
        with self.db.transaction():
            return self.db.execute("calls_in_doubt", {"host": self.host, "now": time.time()})

    # -- TAKE ------------------------------------------------------------------------------------------

    def take_first_step(self, receiver: str, number: str) -> None:
        with self.db.transaction():
            self.db.execute("take_first_step", {"receiver": receiver, "number": number, "now": time.time()})

    def incoming_mark(self, window: float) -> int:
        """The id before the first message kept within the last ``window`` seconds (else the newest)."""
        row = self.db.fetch_one("incoming_mark", {"since": time.time() - window})
        return int(row["id"] or 0) if row else 0

    def incoming_from(self, after: int, limit: int = 100) -> List[Dict[str, Any]]:
        return self.db.fetch_all("incoming_from", {"after": after, "limit": limit})

    def answer_command(self, incoming_id: int, command: str, answers: Sequence[Tuple[str, str]],
                       take: Optional[Tuple[str, str]] = None) -> bool:
        """A WHO or TAKE answered, once: its answers queued (and, for a TAKE, the receiver's first step
        given to the number) in the transaction that marks the message answered. False when it was
        answered already (by this host before a restart, or another host)."""
        now = time.time()
        with self.db.transaction():
            if self.db.execute("claim_command", {"id": incoming_id, "command": command, "now": now}) != 1:
                return False
            if take is not None:
                self.db.execute("take_first_step", {"receiver": take[0], "number": take[1], "now": now})
            for to, text in answers:
                row = self.db.fetch_one("insert_message", {"to": to, "text": text, "report": 0, "now": now,
                                                           "expires_at": now + 3600, "key": None})
                assert row is not None
        return True

    def escalation_takes(self) -> Dict[str, str]:
        return {row["receiver"]: row["number"] for row in self.db.fetch_all("escalation_takes")}
