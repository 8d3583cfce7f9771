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

-- name: earliest_due
SELECT min(due_at) AS due_at FROM messages WHERE state = 'queued';

-- name: take_message
-- Only while this host's lease runs: a host the others take for gone takes nothing more.
UPDATE messages SET state = 'sending', modem = :modem, host = :host, attempts = attempts + 1, taken_at = :now
WHERE id = :id AND state = 'queued' AND EXISTS (SELECT 1 FROM hosts WHERE id = :host AND lease_until > extract(epoch FROM clock_timestamp())::double precision);

-- name: message_submitting
-- Before a part's body goes out: the message is still this host's, its lease still runs and (once tied)
-- its session still holds its lock, so that no other host takes it for gone. The row stays locked until
-- the part is marked, so a host taking over waits and then sees the part submitting.
UPDATE messages SET written = 1
WHERE id = :id AND state = 'sending' AND host = :host AND EXISTS (SELECT 1 FROM hosts AS h WHERE h.id = :host AND h.lease_until > extract(epoch FROM clock_timestamp())::double precision
    AND (NOT h.tied OR EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' AND l.classid = 57351903
        AND l.objid::bigint = h.session_key AND l.objsubid = 2 AND l.granted
        AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))));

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

-- name: modems
-- Each modem with whether its host is alive (its lease runs and, once tied, its session holds its lock):
-- a modem of a host gone reads absent, on every host.
SELECT m.*, h.name AS host_name, (h.id IS NULL OR (h.lease_until > extract(epoch FROM clock_timestamp())::double precision
    AND (NOT h.tied OR EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' AND l.classid = 57351903
        AND l.objid::bigint = h.session_key AND l.objsubid = 2 AND l.granted
        AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))))) AS host_alive
FROM modems AS m LEFT JOIN hosts AS h ON h.id = m.host ORDER BY m.id;

-- name: expire_queued
UPDATE messages SET state = 'expired', finished_at = :now,
       last_error = COALESCE(last_error, 'expired before it could be sent')
WHERE state = 'queued' AND expires_at <= :now;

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
                           fingerprints, dedup_key, received_at, alert_labels)
SELECT number.last, :receiver, :group_key, :status, :group_labels, :common_labels, :alert_names, :fingerprints,
       :key, :now, :alert_labels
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
-- newest first. A text held by a budget, or folded into a digest or cancelled, went to nobody: a bare ACK
-- is not for it (ACK ALL is for what a digest named).
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, m.to_number
FROM notification_messages AS m JOIN notifications AS n ON n.id = m.notification_id
JOIN messages AS sent ON sent.id = m.message_id
WHERE right(m.to_number, 9) IN (:tail, '+' || :tail) AND n.status = 'firing' AND sent.state NOT IN ('held', 'cancelled')
ORDER BY n.id DESC LIMIT 100;

-- name: budget_lock
-- Two hosts spending one number's budget at once take turns: a lock of this relay's own class, per number.
SELECT 1 AS locked FROM (SELECT pg_advisory_xact_lock(57351904, hashtext(:number))) AS held;

-- name: ack_all_candidates
-- As the common text, with PostgreSQL's way to a number's last digits.
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, nm.to_number
FROM notification_messages AS nm JOIN notifications AS n ON n.id = nm.notification_id
JOIN messages AS m ON m.id = nm.message_id
WHERE right(nm.to_number, 9) IN (:tail, '+' || :tail) AND n.status = 'firing' AND n.received_at >= :since
    AND m.state <> 'held'
ORDER BY n.id DESC;
-- name: chain_calls_to
SELECT n.id, n.receiver, n.group_key, n.group_labels, n.alert_names, n.alert_labels, p.number AS to_number
FROM chain_pages AS p JOIN notifications AS n ON n.id = p.chain_id
WHERE p.kind = 'call' AND right(p.number, 9) IN (:tail, '+' || :tail)
ORDER BY n.id DESC LIMIT 100;
