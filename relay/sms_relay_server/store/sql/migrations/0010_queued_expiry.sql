-- The expiry sweep's question, "the queued messages whose time is up", reads the queued messages
-- alone, by their expiry: a backlog of queued messages makes it no slower for the writers it holds up.
CREATE INDEX IF NOT EXISTS messages_queued_expiry ON messages (expires_at) WHERE state = 'queued';
