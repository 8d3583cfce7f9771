"""Alerting: Alertmanager's and Grafana's payloads and the texts they become, the ACKs texted back and the
silences they make; the [alertmanager] settings."""
