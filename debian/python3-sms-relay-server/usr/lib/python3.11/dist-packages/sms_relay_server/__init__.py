"""sms-relay-server: takes SMS over HTTP, stores each one durably, and sends it through GSM modems."""

__version__ = "0.1.0"
