-- What each received text was taken for (none, ignored, silenced, already, resolved), the labels of each
-- alert of a notification (a silence of just its alerts), the matchers of the silence an ACK made (a
-- later ACK of alerts it covers is told so), and a notification's group found by its key.
ALTER TABLE incoming ADD COLUMN ack TEXT NOT NULL DEFAULT 'none';
ALTER TABLE notifications ADD COLUMN alert_labels TEXT NOT NULL DEFAULT '[]';
ALTER TABLE acks ADD COLUMN matchers TEXT;
CREATE INDEX IF NOT EXISTS notifications_by_group ON notifications (group_key, id);
CREATE INDEX IF NOT EXISTS acks_silenced ON acks (silenced_until) WHERE state = 'silenced';
