-- The relay's schema as it stands after every migration in migrations/; a new
-- database is made from this file, an older one brought here by the migrations.

CREATE TABLE schema_version (
    version    INTEGER NOT NULL,
    applied_at REAL    NOT NULL
);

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
);

-- The worker's question, "the oldest due queued message", reads this small
-- index only: finished messages are not in it however many there are.
CREATE INDEX messages_due ON messages (due_at, id) WHERE state = 'queued';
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
);

-- Running totals (sent messages, notifications received...), each bumped in the
-- transaction of the change it counts, so it is right after any stop.
CREATE TABLE counters (
    name  TEXT    PRIMARY KEY,
    value INTEGER NOT NULL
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

-- A reply is linked to the latest message sent to its number: found by the number's last nine digits.
CREATE INDEX messages_number_tail ON messages (substr(to_number, -9), id);
