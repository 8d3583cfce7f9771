-- Running totals that must survive a restart and cost the same however many
-- messages are stored (the metrics read them): one row per counter.
CREATE TABLE counters (
    name  TEXT   PRIMARY KEY,
    value BIGINT NOT NULL
);
