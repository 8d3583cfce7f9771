-- What the metrics and the status page read, kept up to date as things happen so that reading it costs
-- the same however many messages are stored: messages per state (kept by triggers), when a message was
-- last taken (a send's duration), a modem's failures in a row, and the heartbeats the relay sent itself.
CREATE TABLE message_states (
    state TEXT    PRIMARY KEY,
    count INTEGER NOT NULL
);

INSERT INTO message_states (state, count) SELECT state, count(*) FROM messages GROUP BY state;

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

ALTER TABLE messages ADD COLUMN taken_at REAL;

ALTER TABLE modems ADD COLUMN failures INTEGER NOT NULL DEFAULT 0;

CREATE TABLE heartbeats (
    message_id INTEGER PRIMARY KEY REFERENCES messages (id),
    created_at REAL    NOT NULL
);
