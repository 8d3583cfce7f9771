-- Messages received from the modems, each kept once (by its parts' keys) before it leaves the modem,
-- and its hand-over to the webhook.
CREATE TABLE IF NOT EXISTS incoming (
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
CREATE INDEX IF NOT EXISTS incoming_pending ON incoming (sender, id) WHERE webhook_state = 'pending';

-- One row per part kept: a part the network or a restart hands over again finds its key here.
CREATE TABLE IF NOT EXISTS incoming_parts (
    modem       TEXT    NOT NULL,
    part_key    TEXT    NOT NULL,
    incoming_id INTEGER NOT NULL REFERENCES incoming (id),
    PRIMARY KEY (modem, part_key)
) WITHOUT ROWID;

-- Routed parts of a long message held for their siblings: each is kept here before the modem is told
-- it arrived (the network never delivers an acknowledged part again), and given back to the driver
-- after a restart; dropped when its message is kept whole.
CREATE TABLE IF NOT EXISTS incoming_held_parts (
    modem    TEXT NOT NULL,
    part_key TEXT NOT NULL,
    pdu      TEXT NOT NULL,  -- the part's TPDU, hex, as the driver gives it back
    held_at  REAL NOT NULL,
    PRIMARY KEY (modem, part_key)
);

-- A reply is linked to the latest message sent to its number: found by the number's last nine digits.
CREATE INDEX IF NOT EXISTS messages_number_tail ON messages (substr(to_number, -9), id);
