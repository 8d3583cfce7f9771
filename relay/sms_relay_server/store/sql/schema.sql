-- The relay's schema as it stands after every migration in migrations/; a new
-- database is made from this file, an older one brought here by the migrations.

CREATE TABLE schema_version (
    version    INTEGER NOT NULL,
    applied_at REAL    NOT NULL
);

-- taken_at: when a worker last took the message (a send's duration runs from there); written after
-- the closing line as the migration that added it leaves it, so both make the same schema.
CREATE TABLE messages (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused, even after a purge
    to_number        TEXT    NOT NULL,
    body             TEXT    NOT NULL,
    report           INTEGER NOT NULL,
    state            TEXT    NOT NULL,
    created_at       REAL    NOT NULL,
    expires_at       REAL    NOT NULL,
    due_at           REAL    NOT NULL,  -- when a queued message may be taken
    attempts         INTEGER NOT NULL DEFAULT 0,
    last_error       TEXT,
    idempotency_key  TEXT,
    concat_reference INTEGER,           -- fixed when first taken, so a resumed message joins on the phone
    modem            TEXT,              -- the modem that took it last
    written          INTEGER NOT NULL DEFAULT 0,  -- a part has gone to a modem: never cancelled after
    finished_at      REAL
, taken_at REAL);

-- The worker's question, "the oldest due queued message", reads this small
-- index only: finished messages are not in it however many there are.
CREATE INDEX messages_due ON messages (due_at, id) WHERE state = 'queued';
-- The expiry sweep's question, "the queued messages whose time is up": the queued messages alone.
CREATE INDEX messages_queued_expiry ON messages (expires_at) WHERE state = 'queued';
-- Messages a restart must look at.
CREATE INDEX messages_in_flight ON messages (id) WHERE state = 'sending';
CREATE UNIQUE INDEX messages_idempotency ON messages (idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX messages_state ON messages (state, id);

CREATE TABLE parts (
    message_id     INTEGER NOT NULL REFERENCES messages (id),
    idx            INTEGER NOT NULL,
    state          TEXT    NOT NULL,
    reference      INTEGER,
    modem          TEXT,
    submitted_at   REAL,
    accepted_at    REAL,
    report_status  INTEGER,
    report_outcome TEXT,
    reported_at    REAL,
    awaits_report  INTEGER NOT NULL DEFAULT 0,  -- accepted, asked for a report, none final yet
    PRIMARY KEY (message_id, idx)
) WITHOUT ROWID;

-- A status report names the modem's reference and the recipient: only parts
-- still waiting for their report are candidates, so the index stays small.
CREATE INDEX parts_awaiting_report ON parts (modem, reference) WHERE awaits_report = 1;
-- A part in doubt has no reference: a report may still settle it, found by modem
-- and recipient among the parts in doubt alone.
CREATE INDEX parts_in_doubt ON parts (modem) WHERE state = 'unknown';

-- failures: the modem's failures in a row, as its worker counts them (0 once it works again).
CREATE TABLE modems (
    id            TEXT PRIMARY KEY,
    port          TEXT NOT NULL,
    imei          TEXT,
    sim           TEXT,
    registration  TEXT,
    signal        INTEGER,
    state         TEXT NOT NULL,
    last_error    TEXT,
    resting_until REAL,
    updated_at    REAL NOT NULL
, failures INTEGER NOT NULL DEFAULT 0, host TEXT);

-- Running totals (sent messages, notifications received...), each bumped in the
-- transaction of the change it counts, so it is right after any stop.
CREATE TABLE counters (
    name  TEXT    PRIMARY KEY,
    value INTEGER NOT NULL
);

-- Alertmanager and Grafana notifications: each stored one (numbered 1, 2, 3...), the key that
-- recognises the same notification sent again, and the messages each one made, by number.
CREATE TABLE notifications (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,  -- the #N of its FIRING texts; never reused
    receiver      TEXT    NOT NULL,
    group_key     TEXT    NOT NULL,
    status        TEXT    NOT NULL,                   -- firing or resolved
    group_labels  TEXT    NOT NULL,                   -- JSON object
    common_labels TEXT    NOT NULL,                   -- JSON object
    alert_names   TEXT    NOT NULL,                   -- JSON list: each alert's alertname, in order
    fingerprints  TEXT    NOT NULL,                   -- JSON list, sorted
    dedup_key     TEXT    NOT NULL,
    received_at   REAL    NOT NULL
);

-- One row per distinct notification (receiver, group key, status, set of fingerprints): taken by one
-- guarded upsert, so of two senders posting the same notification at once exactly one stores it.
CREATE TABLE notification_keys (
    dedup_key       TEXT    PRIMARY KEY,
    notification_id INTEGER REFERENCES notifications (id),  -- set in the transaction that took the key
    received_at     REAL    NOT NULL                        -- when the notification it names came
);

-- Which message went to which number for a notification (a reply names the notification).
CREATE TABLE notification_messages (
    notification_id INTEGER NOT NULL REFERENCES notifications (id),
    message_id      INTEGER NOT NULL REFERENCES messages (id),
    to_number       TEXT    NOT NULL,
    PRIMARY KEY (notification_id, message_id)
);
CREATE INDEX notification_messages_by_message ON notification_messages (message_id);

-- Messages now in each state, kept by triggers on every insert, change of state
-- and delete, so the metrics read a handful of rows however many messages are stored.
CREATE TABLE message_states (
    state TEXT    PRIMARY KEY,
    count INTEGER NOT NULL
);

CREATE TRIGGER message_states_insert AFTER INSERT ON messages
BEGIN
    INSERT INTO message_states (state, count) VALUES (new.state, 1)
    ON CONFLICT (state) DO UPDATE SET count = count + 1;
END;

CREATE TRIGGER message_states_update AFTER UPDATE OF state ON messages WHEN old.state IS NOT new.state
BEGIN
    UPDATE message_states SET count = count - 1 WHERE state = old.state;
    INSERT INTO message_states (state, count) VALUES (new.state, 1)
    ON CONFLICT (state) DO UPDATE SET count = count + 1;
END;

CREATE TRIGGER message_states_delete AFTER DELETE ON messages
BEGIN
    UPDATE message_states SET count = count - 1 WHERE state = old.state;
END;

-- The messages the relay sent itself on its heartbeat schedule (the [heartbeat] setting).
CREATE TABLE heartbeats (
    message_id INTEGER PRIMARY KEY REFERENCES messages (id),
    created_at REAL    NOT NULL
);


-- Messages received from the modems, each kept once (by its parts' keys) before it leaves the modem,
-- and its hand-over to the webhook.
CREATE TABLE incoming (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,  -- 1, 2, 3...; never reused
    sender          TEXT    NOT NULL,  -- as the network gives it: international, national or a name
    body            TEXT    NOT NULL,
    modem           TEXT    NOT NULL,  -- the modem it came to (IMEI, or port)
    received_at     REAL    NOT NULL,  -- the relay's clock when it was kept
    centre_at       REAL,              -- the service centre's time stamp of its first part
    parts           INTEGER NOT NULL,  -- the parts in hand
    total_parts     INTEGER NOT NULL,  -- the parts it has (more than parts when some never came)
    in_reply_to     INTEGER,           -- the message of ours it answers, when one is linked
    webhook_state   TEXT    NOT NULL,  -- pending, delivered, or none (no webhook when it came)
    attempts        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at REAL,
    delivered_at    REAL,
    last_error      TEXT
);

-- The deliverer's question, "each sender's oldest message still to hand over", reads this index only.
CREATE INDEX incoming_pending ON incoming (sender, id) WHERE webhook_state = 'pending';

-- One row per part kept: a part the network or a restart hands over again finds its key here.
CREATE TABLE incoming_parts (
    modem       TEXT    NOT NULL,
    part_key    TEXT    NOT NULL,
    incoming_id INTEGER NOT NULL REFERENCES incoming (id),
    PRIMARY KEY (modem, part_key)
) WITHOUT ROWID;

-- Routed parts of a long message held for their siblings: each is kept here before the modem is told
-- it arrived (the network never delivers an acknowledged part again), and given back to the driver
-- after a restart; dropped when its message is kept whole.
CREATE TABLE incoming_held_parts (
    modem    TEXT NOT NULL,
    part_key TEXT NOT NULL,
    pdu      TEXT NOT NULL,  -- the part's TPDU, hex, as the driver gives it back
    held_at  REAL NOT NULL,
    PRIMARY KEY (modem, part_key)
);

-- A reply is linked to the latest message sent to its number: found by the number's last nine digits.
CREATE INDEX messages_number_tail ON messages (substr(to_number, -9), id);

-- An "ACK" texted back to a FIRING notification: the silence it asks of Alertmanager, tried until it is
-- in place, and the one answer to the sender once it is. One row per received message at most.
CREATE TABLE acks (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    incoming_id     INTEGER NOT NULL UNIQUE REFERENCES incoming (id),
    notification_id INTEGER NOT NULL REFERENCES notifications (id),
    sender          TEXT    NOT NULL,  -- as the network gave it (named in the silence's comment)
    to_number       TEXT    NOT NULL,  -- the number the notification went to: the answer goes there
    state           TEXT    NOT NULL,  -- pending, silenced, or refused (Alertmanager said no for good)
    attempts        INTEGER NOT NULL DEFAULT 0,
    next_attempt_at REAL,
    claimed_until   REAL,              -- a relay is asking Alertmanager for it until then
    claimed_by      TEXT,              -- the host that claimed it last: a restart lets go of its own claims
    silence_id      TEXT,
    silenced_until  REAL,
    answer_id       INTEGER REFERENCES messages (id),
    last_error      TEXT,
    created_at      REAL    NOT NULL
);

CREATE INDEX acks_pending ON acks (next_attempt_at) WHERE state = 'pending';

-- An ACK is matched to the notifications sent to its number: found by the number's last nine digits.
CREATE INDEX notification_messages_number_tail ON notification_messages (substr(to_number, -9), notification_id);

-- Received messages across stops: each entry of a modem's memory the relay was told of (a +CMTI, or a
-- listing at start), kept here before it is read, with the message kept from it once it is; the routed
-- messages kept whose acknowledgement (AT+CNMA) did not go through, so that the network's delivery of
-- the same message again is known as one; and how full each modem's message memory is.
CREATE TABLE incoming_entries (
    modem       TEXT    NOT NULL,
    memory      TEXT    NOT NULL,  -- "SM", "ME", "MT"
    idx         INTEGER NOT NULL,  -- the entry's index in that memory
    part_key    TEXT,              -- the part read there, once its message is kept
    incoming_id INTEGER REFERENCES incoming (id),
    noted_at    REAL    NOT NULL,
    PRIMARY KEY (modem, memory, idx)
);

CREATE TABLE incoming_unacknowledged (
    modem       TEXT    NOT NULL,
    part_key    TEXT    NOT NULL,
    incoming_id INTEGER NOT NULL REFERENCES incoming (id),
    kept_at     REAL    NOT NULL,
    PRIMARY KEY (modem, part_key)
);

CREATE TABLE modem_memories (
    modem  TEXT    PRIMARY KEY,
    memory TEXT    NOT NULL,  -- where received messages are stored (AT+CPMS <mem3>)
    used   INTEGER NOT NULL,
    total  INTEGER NOT NULL,
    others INTEGER NOT NULL,  -- entries of it the relay has nothing of in hand (it may not delete them)
    noted_at REAL NOT NULL
);
-- What each received text was taken for, each alert's labels, the matchers of an ACK's silence (0009).
ALTER TABLE incoming ADD COLUMN ack TEXT NOT NULL DEFAULT 'none';
ALTER TABLE notifications ADD COLUMN alert_labels TEXT NOT NULL DEFAULT '[]';
ALTER TABLE acks ADD COLUMN matchers TEXT;
CREATE INDEX notifications_by_group ON notifications (group_key, id);
CREATE INDEX acks_silenced ON acks (silenced_until) WHERE state = 'silenced';

-- The texts Alertmanager's notifications made, each with its parts, so that a number's budget
-- ([budget]) is counted from the store on every host; a text held (the budget spent, or the receiver's
-- quiet hours) keeps its message in state 'held' until a digest takes it (digest_id). A digest's own
-- row has no notification.
CREATE TABLE budget_texts (
    message_id      INTEGER PRIMARY KEY REFERENCES messages (id),
    to_number       TEXT    NOT NULL,
    receiver        TEXT    NOT NULL,
    parts           INTEGER NOT NULL,
    notification_id INTEGER REFERENCES notifications (id),  -- NULL: a digest
    critical        INTEGER NOT NULL DEFAULT 0,             -- a label severity = "critical"
    quiet_receiver  TEXT,            -- held for this receiver's quiet hours (NULL: by the budget, or not held)
    digest_id       INTEGER REFERENCES messages (id),       -- the digest a held text went into
    created_at      REAL    NOT NULL
);
CREATE INDEX budget_texts_by_number ON budget_texts (to_number, created_at);

-- The watchdog ([watchdog]): when the always-firing alert came last, and whether its silence has
-- been texted (down), one row changed by guarded statements so one host texts each DOWN and RESTORED.
CREATE TABLE watchdog (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    last_seen  REAL,
    down       INTEGER NOT NULL DEFAULT 0,
    down_since REAL,                 -- what the DOWN text counted from
    changed_at REAL    NOT NULL
);

-- An "ACK ALL" texted back: kept with the received message, then one silence per group firing that
-- was texted or digested to the sender within ack_minutes, and one answer; claimed by one host at a time.
CREATE TABLE ack_alls (
    incoming_id   INTEGER PRIMARY KEY REFERENCES incoming (id),
    sender        TEXT    NOT NULL,
    country       TEXT,              -- the calling code of the receiving SIM's country, for a national sender
    received_at   REAL    NOT NULL,
    state         TEXT    NOT NULL,  -- pending, answered
    claimed_until REAL,              -- another host leaves it alone until then (a failed try: its next try)
    claimed_by    TEXT,              -- the host that claimed it (its restart lets the claim go)
    silence_ids   TEXT,              -- the silences made, comma-separated
    answer_id     INTEGER REFERENCES messages (id)
);
CREATE INDEX ack_alls_pending ON ack_alls (incoming_id) WHERE state = 'pending';
-- Escalating receivers' chains, the numbers each step paged, and who took a first step by TAKE (0014).
CREATE TABLE chains (
    notification_id INTEGER PRIMARY KEY REFERENCES notifications (id),
    receiver        TEXT    NOT NULL,
    group_key       TEXT    NOT NULL,
    alert           TEXT    NOT NULL,  -- the first alert's name, for the texts that end it
    body            TEXT    NOT NULL,  -- the FIRING text each text step sends
    state           TEXT    NOT NULL,  -- running, acked, resolved, exhausted, dropped
    step            INTEGER NOT NULL,  -- the next step to page, counted across rounds from 0
    due_at          REAL    NOT NULL,  -- when it is due (the step before it began + its wait)
    host            TEXT,              -- the host driving it, while held_until runs
    held_until      REAL,
    expires_at      REAL    NOT NULL,  -- for its texts' messages
    started_at      REAL    NOT NULL,
    ended_at        REAL,
    acked_by        TEXT,
    told            INTEGER NOT NULL DEFAULT 0  -- the numbers paged were told how it ended
);
CREATE INDEX chains_running ON chains (due_at) WHERE state = 'running';
CREATE INDEX chains_by_group ON chains (receiver, group_key);

CREATE TABLE chain_pages (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    chain_id     INTEGER NOT NULL REFERENCES chains (notification_id),
    step         INTEGER NOT NULL,
    kind         TEXT    NOT NULL,     -- text or call
    number       TEXT    NOT NULL,
    message_id   INTEGER REFERENCES messages (id),
    paged_at     REAL    NOT NULL,
    call_state   TEXT,                 -- a call's: queued, dialing, done
    outcome      TEXT,                 -- answered, busy, no-answer, rejected, failed
    modem        TEXT,
    host         TEXT,
    ring_seconds REAL,
    answer_is_ack INTEGER NOT NULL DEFAULT 0,  -- a call picked up stops the chain as an ACK
    ended_at     REAL,
    UNIQUE (chain_id, step, kind, number)
);
CREATE INDEX chain_pages_queued_calls ON chain_pages (id) WHERE call_state = 'queued';

CREATE TABLE escalation_takes (
    receiver TEXT PRIMARY KEY,
    number   TEXT NOT NULL,
    taken_at REAL NOT NULL
);

-- WHO and TAKE texted by a number of a receiver: one row per received message answered, so that it is
-- answered once however often it is looked at, on whichever host.
CREATE TABLE escalation_commands (
    incoming_id INTEGER PRIMARY KEY REFERENCES incoming (id),
    command     TEXT    NOT NULL,
    answered_at REAL NOT NULL
);
