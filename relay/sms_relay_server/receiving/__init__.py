"""Receiving: the messages the modems hand over, kept in the store, and the webhook they go on to; the
[incoming] settings."""
