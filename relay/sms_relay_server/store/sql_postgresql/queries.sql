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
-- Messages taken by hosts whose lease has lapsed, locked for the host that takes them over; one whose
-- owner is marking a part right now is passed over this round and found, part marked, on the next.
SELECT m.id, m.host FROM messages AS m JOIN hosts AS h ON h.id = m.host
WHERE m.state = 'sending' AND h.lease_until <= extract(epoch FROM clock_timestamp())::double precision AND h.id <> :host
ORDER BY m.id
FOR UPDATE OF m SKIP LOCKED;

-- name: hosts
SELECT id, name, started_at, lease_until, lease_until > extract(epoch FROM clock_timestamp())::double precision AS alive FROM hosts ORDER BY id;
