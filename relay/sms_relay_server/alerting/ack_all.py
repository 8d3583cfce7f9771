"""ACK ALL texted back: one silence per group that is firing and was texted or digested to the sender
within ack_minutes (each made as an ACK makes its silence: the group's labels, or with ack_scope =
"alerts" its alerts), then one answer, ``silenced 37 groups until 13:30 UTC``, queued with the ACK ALL
settled in one transaction. The Silencer's rounds run it (a mixin of silencer.py's thread): a try
killed half way finds the silences it made by their comment and makes none twice."""

from __future__ import annotations

import datetime
import json
from typing import Any, Dict, List

from .. import faults
from ..ack_replies import until_text
from .acks import alert_silences, silence_body, silence_matchers
from .silences import SilenceError

# How long a claim keeps other hosts off an ACK ALL; a try Alertmanager failed is tried again after it.
CLAIM_SECONDS = 30.0


def ack_all_text(groups: int, until: datetime.datetime) -> str:
    if not groups:
        return "ACK ALL: no firing group was texted to you lately; nothing silenced"
    return "silenced %d group%s until %s" % (groups, "" if groups == 1 else "s", until_text(until))


class AckAllRounds:
    """Methods of the Silencer: ``store``, ``settings``, ``log``, ``on_answer``, ``_post``, ``_made_before``."""

    store: Any
    settings: Any
    log: Any

    def silence_all_due(self) -> None:
        for row in self.store.ack_alls_due():
            if self.store.claim_ack_all(row["incoming_id"], CLAIM_SECONDS):
                self._silence_all(row)

    def _silence_all(self, row: Dict[str, Any]) -> None:
        since = row["received_at"] - self.settings.ack_minutes * 60
        groups = self.store.ack_all_groups(row["sender"], since, row["country"])
        now = datetime.datetime.now(datetime.timezone.utc)
        until = now + datetime.timedelta(minutes=self.settings.ack_minutes)
        made: List[str] = []
        silenced = 0
        for group in groups:
            try:
                made += self._group_silences(row, group, now)
                silenced += 1
            except SilenceError as failure:
                self.log.event("warning", "ack-all-retry" if failure.retry else "ack-all-refused",
                               incoming=row["incoming_id"], notification=group["id"], error=str(failure))
                if failure.retry:
                    return       # the claim runs out, and the next try finds the silences made so far
            except ValueError as refusal:   # a group without labels: no silence could match only it
                self.log.event("warning", "ack-all-refused", incoming=row["incoming_id"], notification=group["id"],
                               error=str(refusal))
        to = groups[0]["to_number"] if groups else row["sender"]
        answer = self.store.ack_all_answered(row["incoming_id"], to, made, ack_all_text(silenced, until))
        self.log.event("info", "ack-all-silenced", incoming=row["incoming_id"], groups=silenced,
                       silences=len(made), answer=answer or "-")
        if answer is not None:
            self.on_answer()  # type: ignore[attr-defined]

    def _group_silences(self, row: Dict[str, Any], group: Dict[str, Any], now: datetime.datetime) -> List[str]:
        labels = json.loads(group["group_labels"])
        names = json.loads(group["alert_names"] or "[]")
        if self.settings.ack_scope == "alerts":
            silences = alert_silences(labels, json.loads(group.get("alert_labels") or "[]"))
        else:
            silences = [silence_matchers(labels)]
        # The comment names the ACK ALL and the notification: a try killed half way finds what it made.
        name = "%s #%d, ack all %d" % (names[0] if names else "alert", group["id"], row["incoming_id"])
        ids = []
        for matchers in silences:
            body = silence_body(matchers, now, self.settings.ack_minutes, row["sender"], name)
            found = self._made_before(body)  # type: ignore[attr-defined]
            if found is not None:
                ids.append(found[0])
                continue
            ids.append(self._post(body))  # type: ignore[attr-defined]
            faults.reach("silence-posted")
        return ids
