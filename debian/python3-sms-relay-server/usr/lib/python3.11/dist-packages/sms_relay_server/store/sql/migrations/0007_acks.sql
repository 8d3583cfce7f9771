-- An "ACK" texted back to a FIRING notification: the silence it asks of Alertmanager, tried until it is
-- in place, and the one answer to the sender once it is. One row per received message at most.
CREATE TABLE IF NOT EXISTS acks (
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

CREATE INDEX IF NOT EXISTS acks_pending ON acks (next_attempt_at) WHERE state = 'pending';

-- An ACK is matched to the notifications sent to its number: found by the number's last nine digits.
CREATE INDEX IF NOT EXISTS notification_messages_number_tail ON notification_messages (substr(to_number, -9), notification_id);
