-- The first schema.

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
