"""The service as the system runs it: the command line, the serving process, systemd's protocol and the state
directory."""
