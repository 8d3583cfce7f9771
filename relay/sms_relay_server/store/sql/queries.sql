-- The store's queries, each under "-- name: <name>"; parameters are named (:name).

-- name: insert_message
INSERT INTO messages (to_number, body, report, state, created_at, expires_at, due_at, idempotency_key)
VALUES (:to, :text, :report, 'queued', :now, :expires_at, :now, :key)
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

-- name: next_due
SELECT id, expires_at FROM messages WHERE state = 'queued' AND due_at <= :now ORDER BY due_at, id LIMIT 1;

-- name: earliest_due
SELECT min(due_at) AS due_at FROM messages WHERE state = 'queued';

-- name: take_message
UPDATE messages SET state = 'sending', modem = :modem, attempts = attempts + 1 WHERE id = :id AND state = 'queued';

-- name: fix_concat_reference
UPDATE messages SET concat_reference = :concat_reference WHERE id = :id AND concat_reference IS NULL;

-- name: insert_part
INSERT INTO parts (message_id, idx, state) VALUES (:id, :idx, 'pending');

-- name: part_submitting
UPDATE parts SET state = 'submitting', modem = :modem, submitted_at = :now, reference = NULL
WHERE message_id = :id AND idx = :idx AND state = 'pending';

-- name: message_written
UPDATE messages SET written = 1 WHERE id = :id;

-- name: part_accepted
UPDATE parts SET state = 'accepted', reference = :reference, accepted_at = :now, awaits_report = :awaits
WHERE message_id = :id AND idx = :idx AND state = 'submitting';

-- name: part_unknown
UPDATE parts SET state = 'unknown' WHERE message_id = :id AND idx = :idx AND state = 'submitting';

-- name: unknown_parts_to_pending
UPDATE parts SET state = 'pending', modem = NULL, submitted_at = NULL WHERE message_id = :id AND state = 'unknown';

-- name: set_state
UPDATE messages SET state = :state, last_error = :error, finished_at = :finished_at WHERE id = :id;

-- name: requeue
UPDATE messages SET state = 'queued', due_at = :due_at, last_error = :error WHERE id = :id;

-- name: in_flight
SELECT id FROM messages WHERE state = 'sending';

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
WHERE message_id = :id AND idx = :idx;

-- name: upsert_modem
INSERT INTO modems (id, port, imei, sim, registration, signal, state, last_error, resting_until, updated_at)
VALUES (:id, :port, :imei, :sim, :registration, :signal, :state, :last_error, :resting_until, :now)
ON CONFLICT (id) DO UPDATE SET port = excluded.port, imei = excluded.imei, sim = excluded.sim,
    registration = excluded.registration, signal = excluded.signal, state = excluded.state,
    last_error = excluded.last_error, resting_until = excluded.resting_until, updated_at = excluded.updated_at;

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
WHERE state = 'queued' AND expires_at <= :now;

-- name: bump_counter
INSERT INTO counters (name, value) VALUES (:name, :by)
ON CONFLICT (name) DO UPDATE SET value = counters.value + excluded.value;

-- name: counters
SELECT name, value FROM counters;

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
