"""The status page in a real headless Chromium (Debian's, driven by Selenium) against the service as a
process with a simulated modem whose network is slow: the page loads without a token and asks for one,
the modem card shows the modem, a message turns from queued to delivered without a reload, text from
the relay shows as text, a text cut on a phone opens whole at a tap, the verdict line says what /healthz
says, and no request leaves 127.0.0.1. Screenshots (wide and phone-sized) are kept in
$SMS_RELAY_TEST_ARTIFACTS, else tests/.artifacts."""

import json
import os
import tempfile
import urllib.parse

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from metrics_support import fetch, scrape
from relay_processes import wait_for

pytestmark = [pytest.mark.once, pytest.mark.slow]

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.environ.get("SMS_RELAY_TEST_ARTIFACTS") or os.path.join(os.path.dirname(os.path.dirname(HERE)), ".artifacts")
NUMBER = "+4915112345678"
IMEI = "356938035643809"
TOKENS = {"submit": "submit-token-0123456789", "read": "read-token-0123456789ab"}
BROWSERS_OWN = ("chrome", "chrome-untrusted", "devtools", "about", "data", "blob")
HOSTILE = '<img src=x onerror="document.title=1">&amp; "quoted"'


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.TemporaryDirectory(prefix="relay-chromium-")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.name):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        profile.cleanup()


def requested_urls(browser):
    """Every URL the browser asked for since the last call (Chrome's performance log), and every resource
    the page's own timeline knows."""
    urls = []
    for entry in browser.get_log("performance"):
        event = json.loads(entry["message"])["message"]
        if event["method"] == "Network.requestWillBeSent":
            urls.append(event["params"]["request"]["url"])
    timeline = browser.execute_script(
        "return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
        ".map(e => e.name)")
    return urls + timeline


def shown(browser, selector):
    """The text a person sees in the element, None when there is none. Read in one script: the page
    replaces its elements at each refresh, so a reference held across calls may go stale."""
    return browser.execute_script("const e = document.querySelector(arguments[0]); return e && e.innerText", selector)


def shown_state(browser, message_id):
    return shown(browser, '#messages li[data-id="%s"] .state' % message_id)


def screenshot(browser, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    assert browser.save_screenshot(path)
    return path


def test_the_page_shows_the_modem_and_a_message_turning_from_queued_to_delivered(tmp_path, sim_process, service,
                                                                                  browser):
    sim = sim_process("modem", "slow-submit", delay=1.5, report="delivered", report_delay=0.2, imei=IMEI)
    (tmp_path / "tokens").write_text("".join("%s %s\n" % item for item in TOKENS.items()))
    (tmp_path / "tokens").chmod(0o600)   # the service refuses a tokens file others may read
    relay = service([sim.link], 'tokens_file = "tokens"\n').start()
    base = relay.url

    # The page itself needs no token; what it reads, and the metrics, need the read scope.
    status, headers, body = fetch(base, "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html") and b"/status.js" in body
    assert fetch(base, "/v1/status")[0] == 401
    assert fetch(base, "/metrics")[0] == 401
    assert fetch(base, "/metrics", TOKENS["submit"])[0] == 403
    assert fetch(base, "/favicon.ico")[:1] == (204,)   # asked for by the browser itself, without a token
    assert ("sms_relay_sent_total", ()) in scrape(base, TOKENS["read"])

    browser.set_window_size(1100, 900)
    browser.get(base + "/")
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    wait.until(lambda b: b.find_element(By.ID, "login").is_displayed())
    field = browser.find_element(By.ID, "token")
    field.send_keys("not-a-token-of-this-relay")
    field.submit()
    wait.until(lambda b: "not known" in b.find_element(By.ID, "login-reason").text)
    screenshot(browser, "status-page-login.png")
    field.send_keys(TOKENS["read"])
    field.submit()
    card = wait.until(lambda b: (lambda text: text if text and "ready" in text else None)(
        shown(b, '#modems [data-modem="%s"]' % IMEI)))
    assert sim.link in card and IMEI in card and "-71 dBm" in card and "home" in card
    # The log says the signal as the card does, in dBm (AT+CSQ's 21 beside it).
    assert "signal_dbm=-71 rssi=21" in [line for line in relay.logged().splitlines() if "modem-ready" in line][-1]
    assert not browser.find_element(By.ID, "login").is_displayed()
    browser.execute_script("window.notReloaded = true")

    def submit(text, **fields):
        answer = fetch(base, "/v1/messages", TOKENS["submit"], "POST",
                       json.dumps(dict(fields, to=NUMBER, text=text)).encode())
        assert answer[0] == 201, answer
        return json.loads(answer[2])["id"]

    first = submit("y" * 200)  # two parts: 3 s of the network's time, while the next one waits
    second = submit(HOSTILE, report=True)
    wait.until(lambda b: shown_state(b, second) == "queued")
    screenshot(browser, "status-page-queued.png")
    WebDriverWait(browser, 30, poll_frequency=0.1).until(lambda b: shown_state(b, second) == "delivered")
    assert shown_state(browser, first) == "sent"
    assert browser.execute_script("return window.notReloaded") is True
    assert browser.find_element(By.ID, "login").is_displayed() is False
    # Text from the relay is text: the markup in a message shows as typed and makes no element.
    row = shown(browser, '#messages li[data-id="%s"]' % second)
    assert HOSTILE in row and NUMBER in row
    # Its id as "msg N", never "#N" (a FIRING text's notification number, which an ACK names).
    assert ("msg %s · " % second) in row and "#" not in row.replace(HOSTILE, "")
    assert shown(browser, "#verdict") == "can send: a message accepted now can go out"
    assert not browser.find_elements(By.CSS_SELECTOR, "#messages img") and browser.title == "SMS relay"
    screenshot(browser, "status-page-wide.png")
    browser.set_window_size(390, 844)
    screenshot(browser, "status-page-phone.png")
    width = browser.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    assert width[0] <= width[1], width  # nothing wider than a phone's screen
    # On a phone the long text is cut to one line; a tap shows it whole, and it stays open across refreshes.
    long_text = '#messages li[data-id="%s"] .text' % first
    assert browser.execute_script(CUT, long_text) is True
    browser.execute_script("document.querySelector(arguments[0]).click()", long_text)
    wait.until(lambda b: b.execute_script(CUT, long_text) is False)
    before = browser.execute_script("return window.refreshes = 0, document.querySelector('#freshness').textContent")
    wait.until(lambda b: shown(b, "#freshness") != before)   # the list rebuilt since
    assert browser.execute_script(CUT, long_text) is False and shown(browser, long_text) == "y" * 200
    browser.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", long_text)
    screenshot(browser, "status-page-phone-text-opened.png")
    browser.execute_script("document.querySelector(arguments[0]).click()", long_text)
    wait.until(lambda b: b.execute_script(CUT, long_text) is True)

    # The browser's own pages (its new tab: chrome://) and inline data are no request to anywhere; every
    # other one went to the relay.
    urls = [url for url in requested_urls(browser) if urllib.parse.urlsplit(url).scheme not in BROWSERS_OWN]
    assert any(url.endswith("/v1/status") for url in urls)
    assert all(url.startswith(base + "/") for url in urls), [u for u in urls if not u.startswith(base + "/")]


# Whether the element's text is cut (wider than its box, the rest hidden), as a person would see it.
CUT = "const e = document.querySelector(arguments[0]); return e.scrollWidth > e.clientWidth"


def test_the_verdict_says_why_nothing_can_be_sent(tmp_path, service, browser):
    absent = str(tmp_path / "unplugged")
    relay = service([absent], "").start(wait=False).wait_answering()
    browser.set_window_size(390, 844)
    browser.get(relay.url + "/")
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    verdict = wait.until(lambda b: (lambda text: text if text and text.startswith("cannot send: ") else None)(
        shown(b, "#verdict")))
    status, body = relay.call("GET", "/healthz")
    assert status == 503 and verdict == "cannot send: " + body["error"] and absent in verdict, verdict
    assert browser.execute_script(
        "const e = document.querySelector('#verdict'); return e.getBoundingClientRect().right <= window.innerWidth")
    screenshot(browser, "status-page-phone-cannot-send.png")


# The characters' horizontal positions as Chromium lays them out, in the order they stand in the text
# node: a text that reads left to right has them growing. A U+202E applied by the page would turn
# "gnp.exe" round, each position smaller than the one before.
POSITIONS = """
const node = document.querySelector(arguments[0]);
if (!node || !node.firstChild) return null;
const text = node.firstChild, range = document.createRange(), found = [];
for (let i = 0; i < text.length; i++) {
  range.setStart(text, i); range.setEnd(text, i + 1);
  found.push([text.data[i], range.getBoundingClientRect().left]);
}
return found;
"""


def reads_left_to_right(browser, selector, part):
    """Whether ``part`` is shown in the element with its characters placed left to right, in order."""
    placed = browser.execute_script(POSITIONS, selector)
    text = "".join(char for char, _ in placed)
    start = text.index(part)
    lefts = [left for _, left in placed[start:start + len(part)]]
    return all(a < b for a, b in zip(lefts, lefts[1:])), placed


def test_direction_overrides_and_controls_in_texts_are_shown_not_applied(sim_process, service, browser):
    sim = sim_process("modem", control=True, imei=IMEI)
    relay = service([sim.link], "[incoming]\nretry_first = 0.2\nretry_max = 0.5\n").start()
    wait_for(lambda: "modem-ready" in relay.logged().rsplit("--- start", 1)[-1], 10, "the modem ready")
    received = "\u202egnp.exe"
    sim.deliver(**{"from": NUMBER, "text": received})
    sent = "invoice\u2067 \u200fcod.\u202dfdp\u0007 done"
    answer = relay.call("POST", "/v1/messages", {"to": NUMBER, "text": sent})
    assert answer[0] == 201, answer
    sent_id = answer[1]["id"]

    browser.set_window_size(1100, 900)
    browser.get(relay.url + "/")
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    wait.until(lambda b: shown(b, "#incoming li .text"))
    # What was received shows its override as a visible mark, then the rest in the order it was written.
    assert shown(browser, "#incoming li .text") == "\u27e8U+202E\u27e9gnp.exe"
    in_order, placed = reads_left_to_right(browser, "#incoming li .text", "gnp.exe")
    assert in_order, placed
    # The same for a sent message's text: isolates, marks, overrides and a bell all shown as such.
    row = '#messages li[data-id="%s"] .text' % sent_id
    wait.until(lambda b: shown(b, row))
    assert shown(browser, row) == ("invoice\u27e8U+2067\u27e9 \u27e8U+200F\u27e9cod.\u27e8U+202D\u27e9fdp"
                                   "\u27e8U+0007\u27e9 done")
    in_order, placed = reads_left_to_right(browser, row, "fdp\u27e8U+0007\u27e9 done")
    assert in_order, placed
    # Each text is isolated, so right-to-left letters in it cannot move what stands beside it.
    assert browser.execute_script(
        "return getComputedStyle(document.querySelector(arguments[0])).unicodeBidi", row) == "isolate"
    screenshot(browser, "status-page-bidi.png")


def test_a_message_memory_full_of_other_entries_shows_on_the_modem_s_card(sim_process, service, browser):
    sim = sim_process("modem", "memory-full", imei=IMEI)
    # /healthz turns 503 once the relay has read the memory (it can receive nothing): it answers, not 200.
    relay = service([sim.link], "[incoming]\n").start(wait=False).wait_answering()
    browser.set_window_size(390, 844)   # a phone's width
    browser.get(relay.url + "/")
    card = WebDriverWait(browser, 20, poll_frequency=0.1).until(
        lambda b: (lambda text: text if text and "not the relay's" in text else None)(
            shown(b, '#modems [data-modem="%s"]' % IMEI)))
    assert "Message memory" in card and "no reply can come in" in card
    screenshot(browser, "status-page-memory-full.png")


def test_the_page_shows_held_texts_and_the_watchdog(sim_process, service, browser):
    from budget_support import notification, post_until_stored

    sim = sim_process("modem", imei=IMEI)
    relay = service([sim.link], '[alertmanager.receivers]\noncall = ["%s"]\n[budget]\nparts = 1\nwindow_seconds = 600\n'
                                '[watchdog]\nreceiver = "oncall"\ntimeout_seconds = 600\n' % NUMBER).start()
    post_until_stored(relay, notification("DiskFull", instance="db1"))
    held, _ = post_until_stored(relay, notification("NodeDown", instance="web2"))
    watchdog = notification("Watchdog", instance="")
    assert post_until_stored(relay, watchdog)[0]["messages"] == []
    browser.get(relay.url + "/")
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    wait.until(lambda b: shown_state(b, held["messages"][0]["id"]) == "held")
    figures = shown(browser, "#queue")
    assert "held for oncall's digest" in figures and "last Watchdog" in figures and "never" not in figures
    screenshot(browser, "status-page-held.png")


def test_a_modem_unable_to_send_shows_so_with_its_reason_then_ready_again(sim_process, service, browser):
    sim = sim_process("modem", control=True, imei=IMEI)
    relay = service([sim.link], "[modem_rest]\nfirst = 0.2\nmax = 1\nunable = 2\n").start()
    sim.fault("sim-removed")
    answer = relay.call("POST", "/v1/messages", {"to": NUMBER, "text": "while the SIM is out"})
    assert answer[0] == 201, answer
    browser.get(relay.url + "/")
    card = '#modems [data-modem="%s"]' % IMEI
    WebDriverWait(browser, 15, poll_frequency=0.1).until(lambda b: "unable" in (shown(b, card) or ""))
    assert "The SIM is refused every message: +CMS ERROR: 310 (no SIM is inserted)" in shown(browser, card)
    assert "bad" in browser.execute_script("return document.querySelector(arguments[0] + ' .badge').className", card)
    screenshot(browser, "status-page-unable.png")
    sim.mend("sim-removed")
    WebDriverWait(browser, 15, poll_frequency=0.1).until(lambda b: "ready" in (shown(b, card) or ""))
    relay.wait_for_state(answer[1]["id"], "sent")


def test_the_page_lists_the_escalating_chains_in_progress(sim_process, service, browser):
    sim = sim_process("modem")
    relay = service([sim.link], '[alertmanager.escalation.oncall]\nsteps = [{ text = ["%s"], wait_seconds = 600 }]\n'
                    % NUMBER).start()
    alert = {"status": "firing", "labels": {"alertname": "DiskFull"}, "annotations": {},
             "startsAt": "2027-01-01T00:00:00Z", "endsAt": "0001-01-01T00:00:00Z", "fingerprint": "f1"}
    body = {"version": "4", "groupKey": '{}:{alertname="DiskFull"}', "status": "firing", "receiver": "oncall",
            "groupLabels": {"alertname": "DiskFull"}, "commonLabels": {}, "commonAnnotations": {},
            "externalURL": "http://alertmanager", "truncatedAlerts": 0, "alerts": [alert]}
    assert fetch(relay.url, "/v1/alertmanager", method="POST", body=json.dumps(body).encode())[0] == 201
    browser.get(relay.url + "/")
    wait = WebDriverWait(browser, 15, poll_frequency=0.1)
    item = wait.until(lambda b: (lambda text: text if text and "step 1" in text else None)(
        shown(b, '#chains li[data-notification="1"]')))
    assert "oncall" in item and "#1 DiskFull" in item and "next " in item
