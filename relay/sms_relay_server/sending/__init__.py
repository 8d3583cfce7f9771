"""Sending: the modem workers, one worker's send path, the intake into the queue, the hosts' leases and the
heartbeat."""
