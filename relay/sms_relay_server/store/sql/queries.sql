-- The store's queries, each under "-- name: <name>"; parameters are named (:name). Both engines take
-- them as written here, SQLite always, PostgreSQL unless sql_postgresql/overrides.sql has its own text
-- under the same name (sql_postgresql/queries.sql holds the queries only PostgreSQL has). Every change
-- of a message's state names the state it may come from, and the Store checks its row count.

-- name: insert_message
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at, idempotency_key)
VALUES (:to, :text, :report, 'queued', :now, :expires_at, :now, :key)
ON CONFLICT (idempotency_key) WHERE idempotency_key IS NOT NULL DO NOTHING
RETURNING id;

-- name: message_by_id
SELECT * FROM messages WHERE id = :id;

-- name: message_by_key
SELECT * FROM messages WHERE idempotency_key = :key;

-- name: parts_of
SELECT * FROM parts WHERE message_id = :id ORDER BY idx;

-- name: list_messages
SELECT * FROM messages WHERE id > :after ORDER BY id LIMIT :limit;

-- name: list_messages_in_state
SELECT * FROM messages WHERE state = :state AND id > :after ORDER BY id LIMIT :limit;

-- name: list_messages_newest
SELECT * FROM messages WHERE id < :before ORDER BY id DESC LIMIT :limit;

-- name: list_messages_in_state_newest
SELECT * FROM messages WHERE state = :state AND id < :before ORDER BY id DESC LIMIT :limit;

-- name: next_due
-- INDEXED BY: with no statistics (the relay never runs ANALYZE) SQLite would read messages_state,
-- every queued message sorted under the write lock; the partial index answers at its first entry.
SELECT id, expires_at FROM messages INDEXED BY messages_due
WHERE state = 'queued' AND due_at <= :now ORDER BY due_at, id LIMIT 1;

-- name: earliest_due
SELECT min(due_at) AS due_at FROM messages INDEXED BY messages_due WHERE state = 'queued';

-- name: take_message
UPDATE messages SET state = 'sending', modem = :modem, attempts = attempts + 1, taken_at = :now
WHERE id = :id AND state = 'queued';

-- name: fix_concat_reference
UPDATE messages SET concat_reference = :concat_reference WHERE id = :id AND concat_reference IS NULL;

-- name: insert_part
INSERT INTO parts (message_id, idx, state) VALUES (:id, :idx, 'pending');

-- name: part_submitting
UPDATE parts SET state = 'submitting', modem = :modem, submitted_at = :now, reference = NULL
WHERE message_id = :id AND idx = :idx AND state = 'pending';

-- name: message_submitting
-- Before a part's body goes out: the message is still this worker's to send (one host: no lease).
UPDATE messages SET written = 1 WHERE id = :id AND state = 'sending';

-- name: part_accepted_in_doubt
-- A +CMGS that came after another host marked the part in doubt: the network took it.
UPDATE parts SET state = 'accepted', reference = :reference, accepted_at = :now, awaits_report = :awaits
WHERE message_id = :id AND idx = :idx AND state = 'unknown';

-- name: part_accepted
UPDATE parts SET state = 'accepted', reference = :reference, accepted_at = :now, awaits_report = :awaits
WHERE message_id = :id AND idx = :idx AND state = 'submitting';

-- name: part_unknown
UPDATE parts SET state = 'unknown' WHERE message_id = :id AND idx = :idx AND state = 'submitting';

-- name: unknown_parts_to_pending
UPDATE parts SET state = 'pending', modem = NULL, submitted_at = NULL WHERE message_id = :id AND state = 'unknown';

-- name: set_state
UPDATE messages SET state = :state, last_error = :error, finished_at = :finished_at WHERE id = :id AND state = :from;

-- name: requeue
UPDATE messages SET state = 'queued', due_at = :due_at, last_error = :error WHERE id = :id AND state = :from;

-- name: cancel_queued
-- Only a queued message of which nothing ever went to a modem.
UPDATE messages SET state = 'cancelled', last_error = NULL, finished_at = :now
WHERE id = :id AND state = 'queued' AND written = 0
  AND NOT EXISTS (SELECT 1 FROM parts WHERE message_id = :id AND state <> 'pending');

-- name: in_flight
-- What this host had in hand when it stopped (one host: everything in flight).
SELECT id FROM messages WHERE state = 'sending' ORDER BY id;

-- name: in_flight_of_modem
SELECT id FROM messages WHERE state = 'sending' AND modem = :modem;

-- name: unknown_messages
SELECT id FROM messages WHERE state = 'unknown' ORDER BY id;

-- name: submitting_parts_unknown
UPDATE parts SET state = 'unknown' WHERE message_id = :id AND state = 'submitting';

-- name: parts_awaiting_report
SELECT p.message_id, p.idx, p.submitted_at, m.to_number FROM parts AS p JOIN messages AS m ON m.id = p.message_id
WHERE p.modem = :modem AND p.reference = :reference AND p.awaits_report = 1
ORDER BY p.accepted_at DESC;

-- name: any_awaiting_report
SELECT 1 AS awaiting FROM parts WHERE modem = :modem AND reference IS NOT NULL AND awaits_report = 1 LIMIT 1;

-- name: stop_awaiting_reports
UPDATE parts SET awaits_report = 0 WHERE awaits_report = 1 AND accepted_at < :before;

-- name: record_report
UPDATE parts SET report_status = :status, report_outcome = :outcome, reported_at = :now,
    state = :state, awaits_report = :awaits
WHERE message_id = :id AND idx = :idx AND awaits_report = 1;

-- name: upsert_modem
INSERT INTO modems (id, port, imei, sim, registration, signal, state, last_error, resting_until, updated_at, failures, host)
VALUES (:id, :port, :imei, :sim, :registration, :signal, :state, :last_error, :resting_until, :now, :failures, :host)
ON CONFLICT (id) DO UPDATE SET port = excluded.port, imei = excluded.imei, sim = excluded.sim,
    registration = excluded.registration, signal = excluded.signal, state = excluded.state,
    last_error = excluded.last_error, resting_until = excluded.resting_until, updated_at = excluded.updated_at,
    failures = excluded.failures, host = excluded.host;

-- name: modems
SELECT * FROM modems ORDER BY id;

-- name: schema_version
SELECT max(version) AS version FROM schema_version;

-- name: ping
SELECT 1 AS alive;

-- name: part_back_to_pending_all
UPDATE parts SET state = 'pending', submitted_at = NULL WHERE message_id = :id AND state = 'submitting';

-- name: expire_queued
UPDATE messages SET state = 'expired', finished_at = :now,
       last_error = COALESCE(last_error, 'expired before it could be sent')
WHERE id IN (SELECT id FROM messages INDEXED BY messages_queued_expiry
             WHERE state = 'queued' AND expires_at <= :now);

-- name: bump_counter
INSERT INTO counters (name, value) VALUES (:name, :by)
ON CONFLICT (name) DO UPDATE SET value = counters.value + excluded.value;

-- name: counters
SELECT name, value FROM counters;

-- name: claim_notification_key
-- A new notification takes its key; the same one again within the window changes nothing and returns
-- no row. One statement, so two requests at once cannot both take it.
INSERT INTO notification_keys (dedup_key, notification_id, received_at) VALUES (:key, NULL, :now)
ON CONFLICT (dedup_key) DO UPDATE SET notification_id = NULL, received_at = excluded.received_at
WHERE notification_keys.received_at <= :now - :window
RETURNING dedup_key;

-- name: insert_notification
INSERT INTO notifications (receiver, group_key, status, group_labels, common_labels, alert_names,
                           fingerprints, dedup_key, received_at, alert_labels)
VALUES (:receiver, :group_key, :status, :group_labels, :common_labels, :alert_names, :fingerprints, :key, :now, :alert_labels)
RETURNING id;

-- name: name_notification_key
UPDATE notification_keys SET notification_id = :id WHERE dedup_key = :key AND notification_id IS NULL;

-- name: notification_by_key
SELECT n.* FROM notification_keys AS k JOIN notifications AS n ON n.id = k.notification_id
WHERE k.dedup_key = :key;

-- name: insert_notification_message
INSERT INTO notification_messages (notification_id, message_id, to_number) VALUES (:id, :message_id, :to);

-- name: messages_of_notification
SELECT message_id, to_number FROM notification_messages WHERE notification_id = :id ORDER BY message_id;

-- name: set_counter_at_least
INSERT INTO counters (name, value) VALUES (:name, :value)
ON CONFLICT (name) DO UPDATE SET value = max(counters.value, excluded.value);

-- name: message_states
SELECT state, count FROM message_states;

-- name: oldest_queued
SELECT id, created_at FROM messages WHERE state = 'queued' ORDER BY id LIMIT 1;

-- name: recent_messages
SELECT * FROM messages ORDER BY id DESC LIMIT :limit;

-- name: heartbeat_of
SELECT 1 AS heartbeat FROM heartbeats WHERE message_id = :id;

-- name: latest_heartbeat
-- The latest heartbeat first, then its message: joined the other way round, a planner with statistics
-- may read every message.
SELECT h.message_id, h.created_at, m.state
FROM (SELECT message_id, created_at FROM heartbeats ORDER BY message_id DESC LIMIT 1) AS h
JOIN messages AS m ON m.id = h.message_id;

-- name: insert_heartbeat
INSERT INTO heartbeats (message_id, created_at) VALUES (:id, :now);

-- name: parts_in_doubt_with_report
SELECT p.message_id, p.idx, p.submitted_at, m.to_number FROM parts AS p JOIN messages AS m ON m.id = p.message_id
WHERE p.modem = :modem AND p.state = 'unknown' AND m.state = 'unknown' AND m.report = 1;

-- name: any_in_doubt_with_report
SELECT 1 AS awaiting FROM parts AS p JOIN messages AS m ON m.id = p.message_id
WHERE p.modem = :modem AND p.state = 'unknown' AND m.state = 'unknown' AND m.report = 1 AND p.submitted_at >= :since
LIMIT 1;

-- name: settle_part_in_doubt
UPDATE parts SET state = :state, reference = :reference, accepted_at = :now, awaits_report = :awaits,
    report_status = :status, report_outcome = :outcome, reported_at = :now
WHERE message_id = :id AND idx = :idx AND state = 'unknown';

-- name: settle_message_in_doubt
UPDATE messages SET state = :state, last_error = :error, finished_at = :finished_at
WHERE id = :id AND state = 'unknown';

-- name: migration_lock
-- The write lock BEGIN IMMEDIATE took is the lock: nothing more to take.
SELECT 1 AS locked;

-- name: create_schema_version
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, applied_at REAL NOT NULL);

-- name: has_messages_table
SELECT count(*) AS n FROM sqlite_master WHERE name = 'messages';


-- name: incoming_part_known
SELECT incoming_id FROM incoming_parts WHERE modem = :modem AND part_key = :key;

-- name: insert_incoming
INSERT INTO incoming (sender, body, modem, received_at, centre_at, parts, total_parts, in_reply_to,
                      webhook_state, next_attempt_at)
VALUES (:sender, :text, :modem, :now, :centre_at, :parts, :total, :in_reply_to, :webhook_state, :now)
RETURNING id;

-- name: insert_incoming_part
INSERT INTO incoming_parts (modem, part_key, incoming_id) VALUES (:modem, :key, :id)
ON CONFLICT (modem, part_key) DO NOTHING;

-- name: reply_candidates
SELECT m.id, m.to_number FROM messages AS m JOIN parts AS p ON p.message_id = m.id
WHERE substr(m.to_number, -9) IN (:tail, '+' || :tail) AND m.created_at >= :created_since
  AND p.accepted_at >= :since
GROUP BY m.id ORDER BY max(p.accepted_at) DESC, m.id DESC;

-- name: incoming_by_id
SELECT * FROM incoming WHERE id = :id;

-- name: list_incoming
SELECT * FROM incoming WHERE id > :after ORDER BY id LIMIT :limit;

-- name: recent_incoming
SELECT * FROM incoming ORDER BY id DESC LIMIT :limit;

-- name: incoming_due
SELECT * FROM incoming AS i
WHERE i.webhook_state = 'pending' AND i.next_attempt_at <= :now
  AND i.id = (SELECT min(e.id) FROM incoming AS e WHERE e.webhook_state = 'pending' AND e.sender = i.sender)
ORDER BY i.next_attempt_at, i.id LIMIT :limit;

-- name: incoming_next_attempt
SELECT min(next_attempt_at) AS due_at FROM incoming WHERE webhook_state = 'pending';

-- name: incoming_delivered
UPDATE incoming SET webhook_state = 'delivered', attempts = attempts + 1, delivered_at = :now,
    next_attempt_at = NULL, last_error = NULL
WHERE id = :id AND webhook_state = 'pending';

-- name: incoming_attempt_failed
UPDATE incoming SET attempts = attempts + 1, next_attempt_at = :next_at, last_error = :error
WHERE id = :id AND webhook_state = 'pending';

-- name: firing_notifications_to
-- The FIRING notifications sent to a number (by its last digits; the caller compares the whole number),
-- newest first. A text held by a budget, or folded into a digest or cancelled, went to nobody: a bare ACK
-- is not for it (ACK ALL is for what a digest named).
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, m.to_number
FROM notification_messages AS m JOIN notifications AS n ON n.id = m.notification_id
JOIN messages AS sent ON sent.id = m.message_id
WHERE substr(m.to_number, -9) IN (:tail, '+' || :tail) AND n.status = 'firing' AND sent.state NOT IN ('held', 'cancelled')
ORDER BY n.id DESC LIMIT 100;

-- name: insert_ack
INSERT INTO acks (incoming_id, notification_id, sender, to_number, state, next_attempt_at, created_at,
                  silence_id, silenced_until, answer_id)
VALUES (:incoming_id, :notification_id, :sender, :to_number, :state, :now, :now, :silence_id, :until, :answer_id)
ON CONFLICT (incoming_id) DO NOTHING;

-- name: acks_due
SELECT a.*, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels FROM acks AS a JOIN notifications AS n ON n.id = a.notification_id
WHERE a.state = 'pending' AND a.next_attempt_at <= :now AND (a.claimed_until IS NULL OR a.claimed_until < :now)
ORDER BY a.id LIMIT :limit;

-- name: acks_next_attempt
SELECT min(next_attempt_at) AS due_at FROM acks WHERE state = 'pending';

-- name: claim_ack
UPDATE acks SET claimed_until = :until, claimed_by = :host
WHERE id = :id AND state = 'pending' AND (claimed_until IS NULL OR claimed_until < :now);

-- name: release_ack_claims
UPDATE acks SET claimed_until = NULL WHERE claimed_by = :host AND state = 'pending';

-- name: ack_silenced
UPDATE acks SET state = 'silenced', silence_id = :silence_id, silenced_until = :until, answer_id = :answer_id,
    matchers = :matchers, attempts = attempts + 1, claimed_until = NULL, last_error = NULL
WHERE id = :id AND state = 'pending';

-- name: ack_retry
UPDATE acks SET attempts = attempts + 1, next_attempt_at = :next_at, last_error = :error, claimed_until = NULL
WHERE id = :id AND state = 'pending';

-- name: ack_refused
UPDATE acks SET state = 'refused', attempts = attempts + 1, last_error = :error, claimed_until = NULL
WHERE id = :id AND state = 'pending';

-- name: ack_of_incoming
SELECT * FROM acks WHERE incoming_id = :incoming_id;

-- name: hold_incoming_part
INSERT INTO incoming_held_parts (modem, part_key, pdu, held_at) VALUES (:modem, :key, :pdu, :now)
ON CONFLICT (modem, part_key) DO NOTHING;

-- name: held_incoming_parts
SELECT part_key, pdu FROM incoming_held_parts WHERE modem = :modem ORDER BY held_at, part_key;

-- name: drop_held_part
DELETE FROM incoming_held_parts WHERE modem = :modem AND part_key = :key;

-- name: group_resolved_after
-- Whether the group of a notification resolved after it (a RESOLVED of the same receiver and group).
SELECT id FROM notifications
WHERE group_key = :group_key AND receiver = :receiver AND status = 'resolved' AND id > :id
ORDER BY id LIMIT 1;

-- name: latest_firing_of_group
-- The FIRING notification a RESOLVED one ends: the latest of its receiver and group.
SELECT id FROM notifications
WHERE group_key = :group_key AND receiver = :receiver AND status = 'firing'
ORDER BY id DESC LIMIT 1;

-- name: live_relay_silences
-- The silences ACKs made that are still to end, with their matchers.
SELECT id, notification_id, to_number, silence_id, silenced_until, matchers FROM acks
WHERE state = 'silenced' AND silenced_until > :now AND matchers IS NOT NULL
ORDER BY id;

-- name: set_incoming_ack
UPDATE incoming SET ack = :ack WHERE id = :id;

-- name: ack_answered
-- An ACK that makes no silence (its group resolved, or silenced already): settled with its one answer.
UPDATE acks SET state = :state, silence_id = :silence_id, silenced_until = :until, answer_id = :answer_id,
    attempts = attempts + 1, claimed_until = NULL, last_error = NULL
WHERE id = :id AND state = 'pending';

-- name: set_incoming_ack_of
UPDATE incoming SET ack = :ack WHERE id = (SELECT incoming_id FROM acks WHERE id = :id);

-- name: ack_silence_gone
-- Alertmanager no longer holds the silence an ACK made (a person expired it): it holds nothing from now.
UPDATE acks SET silenced_until = :now WHERE id = :id AND state = 'silenced' AND silenced_until > :now;
-- name: note_incoming_entry
INSERT INTO incoming_entries (modem, memory, idx, noted_at) VALUES (:modem, :memory, :idx, :now)
ON CONFLICT (modem, memory, idx) DO NOTHING;

-- name: incoming_entry
SELECT part_key, incoming_id FROM incoming_entries WHERE modem = :modem AND memory = :memory AND idx = :idx;

-- name: keep_incoming_entry
INSERT INTO incoming_entries (modem, memory, idx, part_key, incoming_id, noted_at)
VALUES (:modem, :memory, :idx, :key, :id, :now)
ON CONFLICT (modem, memory, idx) DO UPDATE SET part_key = excluded.part_key, incoming_id = excluded.incoming_id;

-- name: incoming_entry_gone
DELETE FROM incoming_entries WHERE modem = :modem AND memory = :memory AND idx = :idx;

-- name: noted_incoming_entries
SELECT memory, idx FROM incoming_entries WHERE modem = :modem ORDER BY noted_at, memory, idx;

-- name: incoming_unacknowledged_of
SELECT incoming_id FROM incoming_unacknowledged WHERE modem = :modem AND part_key = :key;

-- name: keep_incoming_unacknowledged
INSERT INTO incoming_unacknowledged (modem, part_key, incoming_id, kept_at) VALUES (:modem, :key, :id, :now)
ON CONFLICT (modem, part_key) DO UPDATE SET incoming_id = excluded.incoming_id, kept_at = excluded.kept_at;

-- name: incoming_acknowledged
DELETE FROM incoming_unacknowledged WHERE modem = :modem AND part_key = :key;

-- name: note_modem_memory
INSERT INTO modem_memories (modem, memory, used, total, others, noted_at)
VALUES (:id, :memory, :used, :total, :others, :now)
ON CONFLICT (modem) DO UPDATE SET memory = excluded.memory, used = excluded.used, total = excluded.total,
    others = excluded.others, noted_at = excluded.noted_at;

-- name: forget_modem_memory
DELETE FROM modem_memories WHERE modem = :id;

-- name: modem_memories
SELECT * FROM modem_memories;

-- name: prune_incoming_unacknowledged
DELETE FROM incoming_unacknowledged WHERE modem = :modem AND kept_at < :before;

-- name: budget_lock
-- A number's budget is counted and spent in one transaction; BEGIN IMMEDIATE's write lock already
-- keeps two of them apart.
SELECT 1 AS locked;

-- name: budget_used
-- The parts a number's texts take from its budget now: those waiting or on their way, and those the
-- relay stored, took or finished within the window (a text counts for its whole window however late
-- it went out, so no span of the window's length on the phone holds more). Held and folded texts
-- went nowhere.
SELECT COALESCE(SUM(b.parts), 0) AS used
FROM budget_texts AS b JOIN messages AS m ON m.id = b.message_id
WHERE b.to_number = :number AND b.created_at >= :floor AND m.state NOT IN ('held', 'cancelled', 'expired')
    AND (m.state IN ('queued', 'sending') OR m.created_at >= :since OR m.taken_at >= :since
         OR m.finished_at >= :since);

-- name: budget_waiting
-- Whether a number has texts held by its budget (not only by quiet hours): a new text waits behind them.
SELECT COUNT(*) AS n FROM budget_texts AS b JOIN messages AS m ON m.id = b.message_id
WHERE m.state = 'held' AND b.to_number = :number AND b.quiet_receiver IS NULL;

-- name: insert_budget_text
INSERT INTO budget_texts (message_id, to_number, receiver, parts, notification_id, critical, quiet_receiver,
                          created_at)
VALUES (:message_id, :number, :receiver, :parts, :notification_id, :critical, :quiet_receiver, :now);

-- name: hold_message
-- A text just stored, held instead of queued: in the transaction that stored it.
UPDATE messages SET state = 'held' WHERE id = :id AND state = 'queued';

-- name: held_numbers
-- The numbers that have held texts, with each one's receiver.
SELECT DISTINCT b.to_number, b.receiver FROM messages AS m JOIN budget_texts AS b ON b.message_id = m.id
WHERE m.state = 'held' ORDER BY b.to_number;

-- name: held_texts_of
-- A number's held texts with their notifications, oldest first.
SELECT b.message_id, b.receiver, b.critical, b.quiet_receiver, n.id AS notification_id, n.group_key,
       n.status, n.group_labels, n.common_labels, n.alert_names, n.alert_labels
FROM budget_texts AS b JOIN messages AS m ON m.id = b.message_id
JOIN notifications AS n ON n.id = b.notification_id
WHERE m.state = 'held' AND b.to_number = :number
ORDER BY b.message_id;

-- name: held_firing_of_group
-- Whether a number has a held FIRING text of a receiver's group (its RESOLVED is held with it).
SELECT COUNT(*) AS n FROM budget_texts AS b JOIN messages AS m ON m.id = b.message_id
JOIN notifications AS n ON n.id = b.notification_id
WHERE m.state = 'held' AND b.to_number = :number AND n.group_key = :group_key AND n.receiver = :receiver
    AND n.status = 'firing';

-- name: fold_held
-- A held text taken into a digest (or settled by its RESOLVED): never sent on its own.
UPDATE messages SET state = 'cancelled', last_error = :why, finished_at = :now WHERE id = :id AND state = 'held';

-- name: set_digest_of
UPDATE budget_texts SET digest_id = :digest_id WHERE message_id = :id AND digest_id IS NULL;

-- name: held_per_receiver
SELECT b.receiver, COUNT(*) AS n FROM messages AS m JOIN budget_texts AS b ON b.message_id = m.id
WHERE m.state = 'held' GROUP BY b.receiver ORDER BY b.receiver;

-- name: budget_text_of
SELECT receiver, parts FROM budget_texts WHERE message_id = :id;

-- name: ack_all_candidates
-- The FIRING notifications of the last ack window texted or digested to a number (by its last digits),
-- newest first; the caller keeps each group's latest and only groups still firing.
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, nm.to_number
FROM notification_messages AS nm JOIN notifications AS n ON n.id = nm.notification_id
JOIN messages AS m ON m.id = nm.message_id
WHERE substr(nm.to_number, -9) IN (:tail, '+' || :tail) AND n.status = 'firing' AND n.received_at >= :since
    AND m.state <> 'held'
ORDER BY n.id DESC;

-- name: latest_of_group
SELECT id, status FROM notifications WHERE group_key = :group_key AND receiver = :receiver
ORDER BY id DESC LIMIT 1;

-- name: watchdog_row
SELECT last_seen, down, down_since, changed_at FROM watchdog WHERE id = 1;

-- name: watchdog_create
INSERT INTO watchdog (id, last_seen, down, down_since, changed_at) VALUES (1, NULL, 0, NULL, :now)
ON CONFLICT (id) DO NOTHING;

-- name: watchdog_seen
UPDATE watchdog SET last_seen = :now WHERE id = 1 AND (last_seen IS NULL OR last_seen < :now);

-- name: watchdog_down
-- The stack's silence noticed: of the hosts that see it, the one whose statement matches texts it.
UPDATE watchdog SET down = 1, down_since = :since, changed_at = :now
WHERE id = 1 AND down = 0 AND (last_seen IS NULL OR last_seen < :cutoff);

-- name: watchdog_restored
UPDATE watchdog SET down = 0, changed_at = :now WHERE id = 1 AND down = 1;

-- name: insert_ack_all
INSERT INTO ack_alls (incoming_id, sender, country, received_at, state)
VALUES (:incoming_id, :sender, :country, :now, 'pending')
ON CONFLICT (incoming_id) DO NOTHING;

-- name: ack_alls_due
SELECT incoming_id, sender, country, received_at FROM ack_alls
WHERE state = 'pending' AND (claimed_until IS NULL OR claimed_until <= :now)
ORDER BY incoming_id LIMIT 20;

-- name: claim_ack_all
UPDATE ack_alls SET claimed_until = :until, claimed_by = :host
WHERE incoming_id = :id AND state = 'pending' AND (claimed_until IS NULL OR claimed_until <= :now);

-- name: ack_all_answered
UPDATE ack_alls SET state = 'answered', silence_ids = :silence_ids, answer_id = :answer_id, claimed_until = NULL
WHERE incoming_id = :id AND state = 'pending';

-- name: release_ack_all_claims
UPDATE ack_alls SET claimed_until = NULL WHERE claimed_by = :host AND state = 'pending';

-- Escalating receivers (escalation_store.py) ----------------------------------------------------------

-- name: start_chain
INSERT INTO chains (notification_id, receiver, group_key, alert, body, state, step, due_at, expires_at, started_at)
VALUES (:id, :receiver, :group_key, :alert, :body, 'running', 0, :now, :expires_at, :now)
ON CONFLICT (notification_id) DO NOTHING;

-- name: running_chain_of_group
SELECT notification_id FROM chains WHERE receiver = :receiver AND group_key = :group_key AND state = 'running'
LIMIT 1;

-- name: chain
SELECT * FROM chains WHERE notification_id = :id;

-- name: chains_due
-- Running chains whose next step (or end) is due and that no other living host holds.
SELECT * FROM chains
WHERE state = 'running' AND due_at <= :now AND (host IS NULL OR host = :host OR held_until IS NULL OR held_until < :now)
ORDER BY due_at LIMIT :limit;

-- name: chains_next_due
SELECT min(due_at) AS due_at FROM chains WHERE state = 'running';

-- name: claim_chain
UPDATE chains SET host = :host, held_until = :until
WHERE notification_id = :id AND state = 'running'
  AND (host IS NULL OR host = :host OR held_until IS NULL OR held_until < :now);

-- name: renew_chain_claims
UPDATE chains SET held_until = :until WHERE host = :host AND state = 'running' AND held_until >= :now;

-- name: advance_chain
UPDATE chains SET step = :step + 1, due_at = :next_at
WHERE notification_id = :id AND state = 'running' AND step = :step AND host = :host;

-- name: end_chain
UPDATE chains SET state = :state, ended_at = :now, acked_by = :by
WHERE notification_id = :id AND state = 'running';

-- name: end_chain_at_step
UPDATE chains SET state = :state, ended_at = :now
WHERE notification_id = :id AND state = 'running' AND step = :step AND host = :host;

-- name: tell_chain
UPDATE chains SET told = 1 WHERE notification_id = :id AND told = 0;

-- name: insert_chain_page
INSERT INTO chain_pages (chain_id, step, kind, number, message_id, paged_at, call_state, ring_seconds, answer_is_ack)
VALUES (:id, :step, :kind, :number, :message_id, :now, :call_state, :ring_seconds, :answer_is_ack)
ON CONFLICT (chain_id, step, kind, number) DO NOTHING;

-- name: chain_paged_numbers
SELECT number, min(id) AS first FROM chain_pages WHERE chain_id = :id GROUP BY number ORDER BY first;

-- name: chain_pages_of
SELECT * FROM chain_pages WHERE chain_id = :id ORDER BY id;

-- name: cancel_chain_calls
UPDATE chain_pages SET call_state = 'done', ended_at = :now WHERE chain_id = :id AND call_state = 'queued';

-- name: chain_of_ack
SELECT c.* FROM chains AS c JOIN acks AS a ON a.notification_id = c.notification_id WHERE a.id = :id;

-- name: chains_in_progress
SELECT * FROM chains WHERE state = 'running' ORDER BY notification_id;

-- name: queued_calls
SELECT p.*, c.state AS chain_state FROM chain_pages AS p JOIN chains AS c ON c.notification_id = p.chain_id
WHERE p.call_state = 'queued' ORDER BY p.id LIMIT 10;

-- name: claim_call
UPDATE chain_pages SET call_state = 'dialing', modem = :modem, host = :host
WHERE id = :id AND call_state = 'queued';

-- name: call_done
UPDATE chain_pages SET call_state = 'done', outcome = :outcome, ended_at = :now
WHERE id = :id AND call_state = 'dialing';

-- name: unclaim_call
UPDATE chain_pages SET call_state = 'queued', modem = NULL, host = NULL
WHERE id = :id AND call_state = 'dialing' AND modem = :modem;

-- name: call_page
SELECT * FROM chain_pages WHERE id = :id;

-- name: calls_in_doubt
-- A call this host was dialing when it stopped: settled as failed at start, never dialed again.
UPDATE chain_pages SET call_state = 'done', outcome = 'failed', ended_at = :now
WHERE call_state = 'dialing' AND host = :host;

-- name: take_first_step
INSERT INTO escalation_takes (receiver, number, taken_at) VALUES (:receiver, :number, :now)
ON CONFLICT (receiver) DO UPDATE SET number = excluded.number, taken_at = excluded.taken_at;

-- name: escalation_takes
SELECT * FROM escalation_takes;

-- name: insert_call_pickup
-- A call picked up, kept as what the modem received from that number (the ACK it counts as names it).
INSERT INTO incoming (sender, body, modem, received_at, centre_at, parts, total_parts, in_reply_to,
                      webhook_state, next_attempt_at)
VALUES (:sender, :text, :modem, :now, NULL, 1, 1, NULL, 'none', NULL)
RETURNING id;

-- name: incoming_from
SELECT id, sender, body, received_at FROM incoming WHERE id > :after ORDER BY id LIMIT :limit;

-- name: incoming_mark
-- Where the escalator starts looking for WHO and TAKE: the first message kept within the window.
SELECT coalesce(min(id) - 1, (SELECT coalesce(max(id), 0) FROM incoming)) AS id FROM incoming
WHERE received_at >= :since;

-- name: claim_command
INSERT INTO escalation_commands (incoming_id, command, answered_at) VALUES (:id, :command, :now)
ON CONFLICT (incoming_id) DO NOTHING;

-- name: chain_calls_to
-- The FIRING notifications whose chains called a number (by its last digits; the caller compares the
-- whole number), shaped as firing_notifications_to's rows: a called number's reply ACKs too.
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, p.number AS to_number
FROM chain_pages AS p JOIN notifications AS n ON n.id = p.chain_id
WHERE p.kind = 'call' AND substr(p.number, -9) IN (:tail, '+' || :tail)
ORDER BY n.id DESC LIMIT 100;
