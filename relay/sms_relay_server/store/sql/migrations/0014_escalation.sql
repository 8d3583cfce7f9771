-- Escalating receivers: one chain per FIRING notification of such a receiver, the step it pages next and
-- when (its timer, kept here so that a restart resumes it with the time left), the host driving it; each
-- number paged by each step (a text's message, a call's state and outcome), once: the unique key is
-- what makes a step paged twice impossible; and who took the first step of a receiver by TAKE.
CREATE TABLE IF NOT EXISTS chains (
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
CREATE INDEX IF NOT EXISTS chains_running ON chains (due_at) WHERE state = 'running';
CREATE INDEX IF NOT EXISTS chains_by_group ON chains (receiver, group_key);

CREATE TABLE IF NOT EXISTS chain_pages (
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
CREATE INDEX IF NOT EXISTS chain_pages_queued_calls ON chain_pages (id) WHERE call_state = 'queued';

CREATE TABLE IF NOT EXISTS escalation_takes (
    receiver TEXT PRIMARY KEY,
    number   TEXT NOT NULL,
    taken_at REAL NOT NULL
);

-- WHO and TAKE texted by a number of a receiver: one row per received message answered, so that it is
-- answered once however often it is looked at, on whichever host.
CREATE TABLE IF NOT EXISTS escalation_commands (
    incoming_id INTEGER PRIMARY KEY REFERENCES incoming (id),
    command     TEXT    NOT NULL,
    answered_at REAL NOT NULL
);
