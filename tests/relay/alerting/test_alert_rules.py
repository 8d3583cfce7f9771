"""The alerting rules shipped for the relay's metrics, through the real promtool: they load, each fires on
the series that should make it fire and stays quiet on a healthy relay, and each says its severity."""

import os
import subprocess

import pytest
import yaml

from front_support import RELAY

pytestmark = [pytest.mark.once, pytest.mark.slow]

RULES = os.path.join(RELAY, "prometheus", "sms-relay-rules.yml")
TARGET = 'instance="relay:8025",job="sms-relay"'
LABELS = "{instance: 'relay:8025', job: sms-relay, severity: critical}"

CASES = """
rule_files: [%(rules)s]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      # A heartbeat each minute for an hour, then none: its time stays at 3600.
      - series: 'sms_relay_heartbeat_last_sent_timestamp_seconds{%(target)s}'
        values: '0+60x60 3600x180'
      # Nothing queued for 10 minutes, then a message that waits ever longer.
      - series: 'sms_relay_oldest_queued_seconds{%(target)s}'
        values: '0x10 60+60x30'
      - series: 'sms_relay_modem_consecutive_errors{%(target)s,modem="111"}'
        values: '0x10 1+1x30'
      - series: 'sms_relay_modem_registered{%(target)s,modem="111",registration="home"}'
        values: '1x40'
      # Another host's modem, as a living host tells it: registered, then its host gone (absent, unregistered).
      - series: 'sms_relay_modem_registered{%(target)s,modem="222",registration="home",host="b"}'
        values: '1x10 _x30'
      - series: 'sms_relay_modem_registered{%(target)s,modem="222",registration="unknown",host="b"}'
        values: '_x10 0x30'
      # Messages in doubt: none for 70 minutes, then one, later a second; they stay (no one resends them).
      - series: 'sms_relay_messages{%(target)s,state="unknown"}'
        values: '0x70 1x20 2x100'
      # Three failed messages at minute 21, then no more.
      - series: 'sms_relay_messages{%(target)s,state="failed"}'
        values: '0x20 3x60'
      - series: 'up{%(target)s}'
        values: '1x20 0x20'
      # A memory full for a moment (the relay's own entries, deleted), later full for good.
      - series: 'sms_relay_modem_memory_used{%(target)s,modem="111"}'
        values: '0x5 30 0x5 30x30'
      - series: 'sms_relay_modem_memory_capacity{%(target)s,modem="111"}'
        values: '30x45'
    alert_rule_test:
      - {eval_time: 59m, alertname: SmsRelayHeartbeatStopped, exp_alerts: []}
      - eval_time: 3h10m
        alertname: SmsRelayHeartbeatStopped
        exp_alerts:
          - exp_labels: %(labels)s
            exp_annotations: {summary: No heartbeat SMS has reached the network for two hours}
      - {eval_time: 15m, alertname: SmsRelayQueueStuck, exp_alerts: []}
      - eval_time: 30m
        alertname: SmsRelayQueueStuck
        exp_alerts:
          - exp_labels: %(labels)s
            exp_annotations: {summary: A message has waited over 10 minutes for a modem}
      - {eval_time: 10m, alertname: SmsRelayModemFailing, exp_alerts: []}
      - eval_time: 25m
        alertname: SmsRelayModemFailing
        exp_alerts:
          - exp_labels: {instance: 'relay:8025', job: sms-relay, modem: '111', severity: warning}
            exp_annotations: {summary: Modem 111 keeps failing or has no network}
          - exp_labels: {instance: 'relay:8025', job: sms-relay, modem: '222', registration: unknown, host: b, severity: warning}
            exp_annotations: {summary: Modem 222 keeps failing or has no network}
      - {eval_time: 11m, alertname: SmsRelayModemMemoryFull, exp_alerts: []}
      - eval_time: 30m
        alertname: SmsRelayModemMemoryFull
        exp_alerts:
          - exp_labels: {instance: 'relay:8025', job: sms-relay, modem: '111', severity: warning}
            exp_annotations: {summary: "Modem 111's message memory is full: no reply comes in"}
      - {eval_time: 60m, alertname: SmsRelayMessagesInDoubt, exp_alerts: []}
      - eval_time: 80m
        alertname: SmsRelayMessagesInDoubt
        exp_alerts:
          - exp_labels: {instance: 'relay:8025', job: sms-relay, state: unknown, severity: warning}
            exp_annotations:
              summary: "1 message(s) more in doubt in the last hour (may or may not have been sent): resend or let be"
      - eval_time: 100m
        alertname: SmsRelayMessagesInDoubt
        exp_alerts:
          - exp_labels: {instance: 'relay:8025', job: sms-relay, state: unknown, severity: warning}
            exp_annotations:
              summary: "2 message(s) more in doubt in the last hour (may or may not have been sent): resend or let be"
      - {eval_time: 170m, alertname: SmsRelayMessagesInDoubt, exp_alerts: []}
      - {eval_time: 20m, alertname: SmsRelayMessagesFailed, exp_alerts: []}
      - eval_time: 25m
        alertname: SmsRelayMessagesFailed
        exp_alerts:
          - exp_labels: {instance: 'relay:8025', job: sms-relay, state: failed, severity: warning}
            exp_annotations: {summary: "3 message(s) more failed in the last 15 minutes: not sent"}
      - {eval_time: 40m, alertname: SmsRelayMessagesFailed, exp_alerts: []}
      - {eval_time: 20m, alertname: SmsRelayDown, exp_alerts: []}
      - eval_time: 30m
        alertname: SmsRelayDown
        exp_alerts:
          - exp_labels: %(labels)s
            exp_annotations: {summary: Prometheus cannot scrape the SMS relay}
"""


def promtool(*arguments):
    return subprocess.run(["/usr/bin/promtool", *arguments], capture_output=True, text=True, timeout=60)


def test_the_shipped_rules_load_and_fire_when_they_should(tmp_path):
    checked = promtool("check", "rules", RULES)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    cases = tmp_path / "cases.yml"
    cases.write_text(CASES % {"rules": RULES, "target": TARGET, "labels": LABELS})
    tested = promtool("test", "rules", str(cases))
    assert tested.returncode == 0, tested.stdout + tested.stderr


def test_every_rule_says_its_severity_and_the_file_says_where_they_go():
    with open(RULES, encoding="utf-8") as file:
        text = file.read()
    rules = [rule for group in yaml.safe_load(text)["groups"] for rule in group["rules"]]
    assert {rule["labels"]["severity"] for rule in rules} <= {"critical", "warning"}
    assert {"SmsRelayMessagesInDoubt", "SmsRelayMessagesFailed"} <= {rule["alert"] for rule in rules}
    # They are about the relay itself, so they must not go out through it.
    assert "never to its own" in text and "/v1/alertmanager" in text
