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
