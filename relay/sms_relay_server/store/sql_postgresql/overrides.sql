-- PostgreSQL's own text of some of the common queries (sql/queries.sql), under their names: where the
-- two engines differ (rows locked for one host, the hosts' leases, upserts, the folded counts). Every
-- name here is one of the common queries, written differently (the connector refuses any other); the
-- rest of them PostgreSQL takes as they are. Every change of a message's state names the state it may
-- come from, and the Store checks its row count. A lease is measured on the database's clock, the one
-- clock every host shares.

-- name: next_due
-- Locked for this transaction; one another host's worker holds is passed over, not waited for.
SELECT id, expires_at FROM messages WHERE state = 'queued' AND due_at <= :now ORDER BY due_at, id LIMIT 1
FOR UPDATE SKIP LOCKED;

-- name: take_message
-- Only while this host's lease runs: a host the others take for gone takes nothing more.
UPDATE messages SET state = 'sending', modem = :modem, host = :host, attempts = attempts + 1, taken_at = :now
WHERE id = :id AND state = 'queued' AND EXISTS (SELECT 1 FROM hosts WHERE id = :host AND lease_until > extract(epoch FROM clock_timestamp())::double precision);

-- name: message_submitting
-- Before a part's body goes out: the message is still this host's, and its lease still runs. The row
-- stays locked until the part is marked, so a host taking over waits and then sees the part submitting.
UPDATE messages SET written = 1
WHERE id = :id AND state = 'sending' AND host = :host AND EXISTS (SELECT 1 FROM hosts WHERE id = :host AND lease_until > extract(epoch FROM clock_timestamp())::double precision);

-- name: set_state
-- :host, when given: only while it is that host's (a host settles only its own messages in flight).
UPDATE messages SET state = :state, last_error = :error, finished_at = :finished_at
WHERE id = :id AND state = :from AND (host = :host OR :host::text IS NULL);

-- name: requeue
UPDATE messages SET state = 'queued', due_at = :due_at, last_error = :error
WHERE id = :id AND state = :from AND (host = :host OR :host::text IS NULL);

-- name: in_flight
-- What this host had in hand when it stopped; other hosts' messages are theirs to settle.
SELECT id FROM messages WHERE state = 'sending' AND host = :host ORDER BY id
FOR UPDATE;

-- name: in_flight_of_modem
SELECT id FROM messages WHERE state = 'sending' AND host = :host AND modem = :modem
FOR UPDATE;

-- name: claim_notification_key
-- A new notification takes its key; the same one again within the window changes nothing and returns
-- no row. One statement, so two requests at once (on this host or two) cannot both take it: the second
-- waits for the first's transaction and then sees the key taken.
INSERT INTO notification_keys (dedup_key, notification_id, received_at) VALUES (:key, NULL, :now)
ON CONFLICT (dedup_key) DO UPDATE SET notification_id = NULL, received_at = excluded.received_at
WHERE notification_keys.received_at <= :now::double precision - :window::double precision
RETURNING dedup_key;

-- name: insert_notification
WITH number AS (UPDATE notification_numbers SET last = last + 1 RETURNING last)
INSERT INTO notifications (id, receiver, group_key, status, group_labels, common_labels, alert_names,
                           fingerprints, dedup_key, received_at)
SELECT number.last, :receiver, :group_key, :status, :group_labels, :common_labels, :alert_names, :fingerprints,
       :key, :now
FROM number
RETURNING id;

-- name: set_counter_at_least
INSERT INTO counters (name, value) VALUES (:name, :value)
ON CONFLICT (name) DO UPDATE SET value = GREATEST(counters.value, excluded.value);

-- name: message_states
-- The folded totals and the changes not folded yet, summed: right at any moment, however long ago the
-- last fold was. A state once reached keeps its row at 0, as on SQLite.
SELECT state, sum(count)::bigint AS count FROM (
    SELECT state, count FROM message_states
    UNION ALL
    SELECT state, delta FROM message_state_changes
) AS kept
GROUP BY state;

-- name: migration_lock
-- Held to the end of the transaction: of two hosts starting at once, the second waits, then finds the
-- schema made. The number is this relay's own (any other program's lock uses another).
SELECT 1 AS locked FROM (SELECT pg_advisory_xact_lock(5735190320)) AS held;

-- name: create_schema_version
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL, applied_at DOUBLE PRECISION NOT NULL);

-- name: has_messages_table
SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = 'messages';

-- name: reply_candidates
SELECT m.id, m.to_number FROM messages AS m JOIN parts AS p ON p.message_id = m.id
WHERE right(m.to_number, 9) IN (:tail, '+' || :tail) AND m.created_at >= :created_since
  AND p.accepted_at >= :since
GROUP BY m.id ORDER BY max(p.accepted_at) DESC, m.id DESC;

-- name: firing_notifications_to
-- The FIRING notifications sent to a number (by its last digits; the caller compares the whole number),
-- newest first.
SELECT n.id, n.group_labels, n.alert_names, m.to_number
FROM notification_messages AS m JOIN notifications AS n ON n.id = m.notification_id
WHERE right(m.to_number, 9) IN (:tail, '+' || :tail) AND n.status = 'firing'
ORDER BY n.id DESC LIMIT 100;
