-- Received messages across stops: each entry of a modem's memory the relay was told of (a +CMTI, or a
-- listing at start), kept here before it is read, with the message kept from it once it is; the routed
-- messages kept whose acknowledgement (AT+CNMA) did not go through, so that the network's delivery of
-- the same message again is known as one; and how full each modem's message memory is.
CREATE TABLE IF NOT EXISTS incoming_entries (
    modem       TEXT    NOT NULL,
    memory      TEXT    NOT NULL,  -- "SM", "ME", "MT"
    idx         INTEGER NOT NULL,  -- the entry's index in that memory
    part_key    TEXT,              -- the part read there, once its message is kept
    incoming_id BIGINT REFERENCES incoming (id),
    noted_at    DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (modem, memory, idx)
);

CREATE TABLE IF NOT EXISTS incoming_unacknowledged (
    modem       TEXT    NOT NULL,
    part_key    TEXT    NOT NULL,
    incoming_id BIGINT  NOT NULL REFERENCES incoming (id),
    kept_at     DOUBLE PRECISION NOT NULL,
    PRIMARY KEY (modem, part_key)
);

CREATE TABLE IF NOT EXISTS modem_memories (
    modem  TEXT    PRIMARY KEY,
    memory TEXT    NOT NULL,  -- where received messages are stored (AT+CPMS <mem3>)
    used   INTEGER NOT NULL,
    total  INTEGER NOT NULL,
    others INTEGER NOT NULL,  -- entries of it the relay has nothing of in hand (it may not delete them)
    noted_at DOUBLE PRECISION NOT NULL
);
