// The status page: reads GET /v1/status every two seconds and shows it. Everything from the relay is
// put in the page as text (textContent), never as markup, its controls and direction marks shown as
// such (visible below), each text isolated from its neighbours. A token, when the relay asks for one, is kept
// in this tab's session storage and sent as a bearer header; a reverse proxy may send it instead.
"use strict";

const EVERY_MS = 2000;
const TOKEN_KEY = "sms-relay-token";
const STATE_TONE = {
  queued: "info", sending: "info", sent: "good", delivered: "good",
  failed: "bad", expired: "bad", cancelled: "warn", unknown: "warn",
  ready: "good", starting: "info", resting: "warn", absent: "bad", recovering: "warn", unable: "bad",
};

const $ = (id) => document.getElementById(id);
let lastGood = 0;
let timer = null;
// The texts a person opened to read whole (by a tap: a phone shows one line of each), kept across the
// refreshes that rebuild the lists.
const opened = new Set();

// Controls (C0, DEL, C1) and the characters that steer the direction of text (the bidi embeddings,
// overrides and isolates, the marks LRM, RLM and ALM) would act on what the page shows: a received
// "\u202Egnp.exe" would read "exe.png". Each is shown as what it is, ⟨U+202E⟩; a line break and a tab stay.
const UNSEEN = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function visible(text) {
  return String(text).replace(UNSEEN, (char) =>
    "\u27E8U+" + char.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + "\u27E9");
}

// Every text from the relay goes in through here: as text, its controls made visible, and isolated
// (dir=auto, unicode-bidi: isolate in status.css), so that right-to-left letters in it cannot reorder
// what stands beside it.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) {
    node.textContent = visible(text);
    node.dir = "auto";
  }
  return node;
}

function badge(word) {
  return el("span", "badge " + (STATE_TONE[word] || ""), word);
}

function ago(iso) {
  if (!iso) return "";
  const seconds = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
  if (seconds < 60) return Math.round(seconds) + " s ago";
  if (seconds < 3600) return Math.round(seconds / 60) + " min ago";
  if (seconds < 86400) return Math.round(seconds / 3600) + " h ago";
  return new Date(iso).toLocaleString();
}

function duration(seconds) {
  if (seconds < 60) return Math.round(seconds) + " s";
  if (seconds < 3600) return Math.round(seconds / 60) + " min";
  return (seconds / 3600).toFixed(1) + " h";
}

function definitions(pairs) {
  const list = el("dl");
  for (const [name, value] of pairs) {
    list.append(el("dt", "", name));
    const cell = el("dd");
    if (value instanceof Node) cell.append(value);
    else { cell.textContent = value === null || value === undefined ? "—" : visible(value); cell.dir = "auto"; }
    list.append(cell);
  }
  return list;
}

function modemCard(modem) {
  const card = el("article", "card modem");
  card.dataset.modem = modem.id;
  const title = el("h3");
  title.append(el("span", "port", modem.port), badge(modem.state));
  card.append(title);
  const signal = modem.signal_dbm === null ? null : modem.signal_dbm + " dBm (" + modem.signal + "/31)";
  const pairs = [["IMEI", modem.imei], ["Signal", signal], ["Network", modem.registration]];
  if (modem.failures) pairs.push(["Failures", modem.failures + " in a row"]);
  if (modem.resting_until) pairs.push(["Resting until", new Date(modem.resting_until).toLocaleTimeString()]);
  const memory = modem.memory;
  if (memory) {
    pairs.push(["Message memory", memory.used + " of " + memory.total + " used" +
                (memory.others ? " (" + memory.others + " not the relay's)" : "")]);
  }
  card.append(definitions(pairs));
  if (modem.last_error) card.append(el("p", "error", modem.last_error));
  if (memory && memory.receiving === "stopped") {
    card.append(el("p", "error", "The message memory is full of messages that are not the relay's: " +
                   "no reply can come in until some are deleted."));
  } else if (memory && memory.full) {
    card.append(el("p", "error", "The message memory is full: replies wait until the relay has emptied it."));
  }
  return card;
}

function figure(value, label) {
  const node = el("div", "figure", value);
  node.append(el("small", "", label));
  return node;
}

// A text shown on one line, cut with an ellipsis where it is longer; a tap (or Enter, Space) shows it
// whole, wrapped, and another one cuts it again.
function textLine(key, text) {
  const node = el("span", "text", text);
  node.tabIndex = 0;
  node.setAttribute("role", "button");
  node.title = "Tap to show the whole text";
  const toggle = () => {
    if (opened.has(key)) opened.delete(key); else opened.add(key);
    node.classList.toggle("open", opened.has(key));
    node.setAttribute("aria-expanded", String(opened.has(key)));
  };
  node.classList.toggle("open", opened.has(key));
  node.setAttribute("aria-expanded", String(opened.has(key)));
  node.addEventListener("click", toggle);
  node.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") { event.preventDefault(); toggle(); }
  });
  return node;
}

function messageItem(message) {
  const item = el("li");
  item.dataset.id = message.id;
  item.append(el("span", "to", message.to), badge(message.state));
  item.lastChild.classList.add("state");
  item.append(textLine("sent " + message.id, message.text));
  // "msg 14", not "#14": a FIRING text's "#N" is a notification's number, which an ACK names.
  const meta = "msg " + message.id + " · " + ago(message.created_at) + (message.parts > 1 ? " · " + message.parts + " parts" : "");
  item.append(el("span", "meta", meta));
  if (message.last_error && message.state !== "sent" && message.state !== "delivered") {
    item.append(el("span", "meta error", message.last_error));
  }
  return item;
}

function incomingItem(message) {
  const item = el("li");
  item.append(el("span", "to", message.from), el("span", "meta", ago(message.received_at)));
  item.append(textLine("received " + message.id, message.text));
  return item;
}

function chainItem(chain) {
  const item = el("li");
  item.dataset.notification = chain.notification;
  item.append(el("span", "to", chain.receiver), el("span", "text", "#" + chain.notification + " " + chain.alert));
  item.append(el("span", "meta", "step " + chain.step + " · next " + chain.next_at + " · began " + ago(chain.started_at)));
  return item;
}

function listOrEmpty(node, items, make, emptyText) {
  node.replaceChildren(...(items.length ? items.map(make) : [el("li", "empty", emptyText)]));
}

function show(status) {
  $("modems").replaceChildren(...(status.modems.length ? status.modems.map(modemCard)
    : [el("p", "card", "No modem has been seen yet.")]));
  const queue = status.queue;
  const figures = [figure(queue.queued, "queued"), figure(queue.sending, "sending"),
    figure(status.totals.sent, "sent in all")];
  if (queue.oldest_id !== null) figures.push(figure(duration(queue.oldest_seconds), "oldest queued (msg " + queue.oldest_id + ")"));
  // What needs a person: messages in doubt (resend or not) and messages the network refused.
  for (const state of ["unknown", "failed"]) {
    if (status.states[state]) figures.push(figure(status.states[state], state === "unknown" ? "in doubt (unknown)" : "failed"));
  }
  if (status.heartbeat) {
    const beat = status.heartbeat.last_sent_at;
    figures.push(figure(beat ? ago(beat) : "never", "last heartbeat to " + status.heartbeat.to));
  }
  // Held texts wait for their number's digest: how many, per receiver.
  for (const [receiver, count] of Object.entries(status.held || {})) {
    if (count) figures.push(figure(count, "held for " + receiver + "'s digest"));
  }
  if (status.watchdog) {
    const dog = status.watchdog;
    figures.push(dog.down ? figure("DOWN", "alerting: no " + dog.alertname + " since " + ago(dog.down_since))
      : figure(dog.last_seen ? ago(dog.last_seen) : "never", "last " + dog.alertname));
  }
  $("queue").replaceChildren(...figures);
  listOrEmpty($("messages"), status.messages, messageItem, "No message yet.");
  const chains = status.chains || [];
  $("chains-section").hidden = chains.length === 0;
  listOrEmpty($("chains"), chains, chainItem, "");
  $("incoming-section").hidden = status.incoming.length === 0;
  listOrEmpty($("incoming"), status.incoming, incomingItem, "");
}

function askForToken(reason) {
  $("content").hidden = true;
  $("login").hidden = false;
  $("login-reason").textContent = visible(reason);
  $("freshness").textContent = "waiting for a token";
  $("token").focus();
}

// The verdict at the top: what /healthz says (it needs no token), one line a person reads first.
async function showVerdict() {
  const verdict = $("verdict");
  try {
    const answer = await fetch("/healthz", { cache: "no-store", credentials: "same-origin" });
    const said = await answer.json();
    if (answer.status === 200) {
      verdict.textContent = "can send: a message accepted now can go out";
      verdict.className = "verdict good";
    } else if (answer.status === 503) {
      // Its one sentence says why; all but a full message memory stop sending (that one stops replies).
      const what = /^No modem can receive/.test(said.error) ? "cannot receive: " : "cannot send: ";
      verdict.textContent = what + visible(said.error);
      verdict.className = "verdict bad";
    } else {
      throw new Error("the relay answered " + answer.status);
    }
    verdict.dir = "auto";
    verdict.hidden = false;
  } catch (failure) {
    verdict.hidden = true;
  }
}

async function refresh() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  const headers = { Accept: "application/json" };
  if (token) headers.Authorization = "Bearer " + token;
  try {
    const answer = await fetch("/v1/status", { headers, cache: "no-store", credentials: "same-origin" });
    if (answer.status === 401 || answer.status === 403) {
      const sentence = (await answer.json().catch(() => ({}))).error || "The relay refused the token.";
      askForToken(token ? sentence : "This relay asks for a token with the read scope.");
      return;
    }
    if (!answer.ok) throw new Error("the relay answered " + answer.status);
    show(await answer.json());
    await showVerdict();
    lastGood = Date.now();
    $("login").hidden = true;
    $("content").hidden = false;
    $("logout").hidden = !token;
    $("freshness").textContent = "updated " + new Date(lastGood).toLocaleTimeString();
    $("freshness").classList.remove("stale");
  } catch (failure) {
    const since = lastGood ? " (last update " + new Date(lastGood).toLocaleTimeString() + ")" : "";
    $("freshness").textContent = "no answer from the relay" + since;
    $("freshness").classList.add("stale");
  }
  schedule();
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(refresh, EVERY_MS);
}

$("login").addEventListener("submit", (event) => {
  event.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, $("token").value.trim());
  $("token").value = "";
  refresh();
});
$("logout").addEventListener("click", () => {
  sessionStorage.removeItem(TOKEN_KEY);
  clearTimeout(timer);
  askForToken("The token was forgotten; give one to see the relay again.");
});
refresh();
