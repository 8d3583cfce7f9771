-- The queries only PostgreSQL has, besides the common ones (sql/queries.sql) and its own text of some of
-- them (overrides.sql): the hosts' leases and the counts' fold. Parameters are named (:name). A lease is
-- measured on the database's clock, the one clock every host shares.

-- name: fold_message_states
-- The changes the triggers appended, added into the totals and gone, in one statement: a change is
-- either still pending or in the totals, never both, and of two hosts folding at once the second waits
-- for the first's rows and skips them. The totals' rows are taken in the order of their states, so two
-- folds cannot deadlock.
WITH gone AS (DELETE FROM message_state_changes RETURNING state, delta)
INSERT INTO message_states (state, count)
SELECT state, sum(delta) FROM gone GROUP BY state ORDER BY state
ON CONFLICT (state) DO UPDATE SET count = message_states.count + excluded.count;

-- name: renew_lease
-- A host's lease runs :lease seconds from now; a host seen again after its lease lapsed gets a new one
-- (what the others took over meanwhile is theirs: every change this host makes is guarded).
INSERT INTO hosts (id, name, started_at, lease_until)
VALUES (:host, :name, extract(epoch FROM clock_timestamp())::double precision, extract(epoch FROM clock_timestamp())::double precision + :lease)
ON CONFLICT (id) DO UPDATE SET name = excluded.name, lease_until = excluded.lease_until
RETURNING lease_until;

-- name: release_lease
-- A host stopping cleanly hands its lease back at once.
UPDATE hosts SET lease_until = extract(epoch FROM clock_timestamp())::double precision WHERE id = :host;

-- name: lapsed_in_flight
-- Messages taken by hosts gone (their lease lapsed, or, once tied, their session ended and its lock with
-- it), locked for the host that takes them over; one whose owner is marking a part right now is passed
-- over this round and found, part marked, on the next. :by_session false: by the lease alone.
SELECT m.id, m.host FROM messages AS m JOIN hosts AS h ON h.id = m.host
WHERE m.state = 'sending' AND h.id <> :host AND NOT (h.lease_until > extract(epoch FROM clock_timestamp())::double precision
    AND (NOT (h.tied AND :by_session) OR EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' AND l.classid = 57351903
        AND l.objid::bigint = h.session_key AND l.objsubid = 2 AND l.granted
        AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()))))
ORDER BY m.id
FOR UPDATE OF m SKIP LOCKED;

-- name: hosts
SELECT h.id, h.name, h.started_at, h.lease_until, h.tied, (h.lease_until > extract(epoch FROM clock_timestamp())::double precision
    AND (NOT h.tied OR EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' AND l.classid = 57351903
        AND l.objid::bigint = h.session_key AND l.objsubid = 2 AND l.granted
        AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())))) AS alive FROM hosts AS h ORDER BY h.id;

-- name: hold_session
-- This host's session lock, on the connection that asks (its lease's): taken when not held yet, true
-- while held (by this session); false when another session holds it (this host's earlier process, its
-- session not yet ended on the server).
-- already: it was held before this call (this session is the one that took it, some time ago).
SELECT mine.already, CASE WHEN mine.already THEN true ELSE pg_try_advisory_lock(57351903, mine.session_key) END AS held
FROM (SELECT h.session_key, EXISTS (SELECT 1 FROM pg_locks AS l WHERE l.locktype = 'advisory' AND l.classid = 57351903
        AND l.objid::bigint = h.session_key AND l.objsubid = 2 AND l.granted AND l.pid = pg_backend_pid()
        AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())) AS already
      FROM hosts AS h WHERE h.id = :host) AS mine;

-- name: tie_session
-- Whether the others may take this host for gone as soon as its session lock is free.
UPDATE hosts SET tied = :tied WHERE id = :host AND tied <> :tied;

-- name: notify_queued
-- In the transaction that queues a message: every host's listener wakes its idle workers at its commit.
SELECT pg_notify('sms_relay_queued', '') AS notified;
