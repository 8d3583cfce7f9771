-- The texts Alertmanager's notifications made, each with its parts, so that a number's budget
-- ([budget]) is counted from the store on every host; a text held (the budget spent, or the receiver's
-- quiet hours) keeps its message in state 'held' until a digest takes it (digest_id). A digest's own
-- row has no notification.
CREATE TABLE budget_texts (
    message_id      BIGINT PRIMARY KEY REFERENCES messages (id),
    to_number       TEXT    NOT NULL,
    receiver        TEXT    NOT NULL,
    parts           INTEGER NOT NULL,
    notification_id BIGINT REFERENCES notifications (id),   -- NULL: a digest
    critical        INTEGER NOT NULL DEFAULT 0,             -- a label severity = "critical"
    quiet_receiver  TEXT,            -- held for this receiver's quiet hours (NULL: by the budget, or not held)
    digest_id       BIGINT REFERENCES messages (id),        -- the digest a held text went into
    created_at      DOUBLE PRECISION NOT NULL
);
CREATE INDEX budget_texts_by_number ON budget_texts (to_number, created_at);

-- The watchdog ([watchdog]): when the always-firing alert came last, and whether its silence has
-- been texted (down), one row changed by guarded statements so one host texts each DOWN and RESTORED.
CREATE TABLE watchdog (
    id         INTEGER PRIMARY KEY CHECK (id = 1),
    last_seen  DOUBLE PRECISION,
    down       INTEGER NOT NULL DEFAULT 0,
    down_since DOUBLE PRECISION,     -- what the DOWN text counted from
    changed_at DOUBLE PRECISION NOT NULL
);

-- An "ACK ALL" texted back: kept with the received message, then one silence per group firing that
-- was texted or digested to the sender within ack_minutes, and one answer; claimed by one host at a time.
CREATE TABLE ack_alls (
    incoming_id   BIGINT PRIMARY KEY REFERENCES incoming (id),
    sender        TEXT    NOT NULL,
    country       TEXT,              -- the calling code of the receiving SIM's country, for a national sender
    received_at   DOUBLE PRECISION NOT NULL,
    state         TEXT    NOT NULL,  -- pending, answered
    claimed_until DOUBLE PRECISION, -- another host leaves it alone until then (a failed try: its next try)
    claimed_by    TEXT,              -- the host that claimed it (its restart lets the claim go)
    silence_ids   TEXT,              -- the silences made, comma-separated
    answer_id     BIGINT REFERENCES messages (id)
);
CREATE INDEX ack_alls_pending ON ack_alls (incoming_id) WHERE state = 'pending';
