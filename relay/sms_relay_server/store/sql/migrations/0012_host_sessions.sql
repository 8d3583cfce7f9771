-- The host whose worker wrote a modem's row last (on SQLite always this one): the same column as on
-- PostgreSQL, where a modem whose host is gone reads absent on every host.
ALTER TABLE modems ADD COLUMN host TEXT;
