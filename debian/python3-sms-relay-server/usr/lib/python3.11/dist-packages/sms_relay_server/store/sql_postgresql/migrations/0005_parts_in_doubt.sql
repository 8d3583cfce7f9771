-- A delivery report whose reference matches no part may settle a part in doubt
-- (its reference was never stored): the parts in doubt of each modem, kept small
-- by reading only those.
CREATE INDEX IF NOT EXISTS parts_in_doubt ON parts (modem) WHERE state = 'unknown';
