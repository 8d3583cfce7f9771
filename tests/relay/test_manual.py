"""The manual holds what the relay takes: every TOML snippet parses and starts the relay's own checks (or, marked
as a fragment, names only keys the relay knows), every key the configuration reader accepts is in
configure.md's one table and no other is, with the default the relay runs with, the Alertmanager and Prometheus snippets pass amtool and promtool,
and every relative link of the manual and the READMEs leads to a file and a heading that exist."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tomllib

import pytest

from readme_support import DOCS, PAGES, manual_page, page_text, section
from sms_relay_server import config as relay_config
from sms_relay_server.alerting.credentials import read_authorization
from sms_relay_server.http import auth
from sms_relay_server.http.listening import check_exposure, connection_cap, tls_context
from sms_relay_server.receiving.settings import _KEYS as INCOMING_KEYS, read_secret
from sms_relay_server.sending.settings import RELAY_TABLES

pytestmark = pytest.mark.once

FENCE = re.compile(r"(?:<!--\s*(fragment)\b[^>]*-->\s*\n)?```(\w*)\n(.*?)```", re.S)
# What a file the snippets name holds, made in a temporary folder in its place.
FILE_CONTENTS = {
    "tokens_file": "submit %s\nread %s\nadmin %s\n" % ("3b0c5e1f9a7d4c2e" * 2, "7e2a4f9c1d0b8e6a" * 2, "c4d9e2a7f0b3c6e1" * 2),
    "pin_file": "1234\n",
    "secret_file": "0123456789abcdef0123456789abcdef\n",
    "credentials_file": "a-token-of-alertmanagers\n",
}


def blocks(language):
    """(page, fragment?, text) of every ``language`` block of every page."""
    found = []
    for path in PAGES:
        for fragment, lang, text in FENCE.findall(page_text(path)):
            if lang == language:
                found.append((os.path.relpath(path, os.path.dirname(DOCS)), bool(fragment), text))
    return found


def case_id(block):
    page, fragment, text = block
    return "%s:%s%s" % (page, "fragment:" if fragment else "", text.strip().split("\n")[0][:40])


@pytest.fixture(scope="module")
def tls_pair(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "relay.pem", folder / "relay.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=relay.example", "-days", "2"],
                   check=True, capture_output=True, timeout=30)
    return cert.read_bytes(), key.read_bytes()


def made_in(root, table, tls):
    """``table`` with each absolute path it names moved under ``root``, the file made there as the manual says
    (the owner's alone)."""
    moved = {}
    for key, value in table.items():
        if isinstance(value, dict):
            moved[key] = made_in(root, value, tls)
        elif isinstance(value, str) and value.startswith("/") and (key.endswith("_file") or key == "state_dir"):
            path = os.path.join(root, value.lstrip("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if key == "state_dir":
                os.makedirs(path, exist_ok=True)
            else:
                contents = {"tls_cert_file": tls[0], "tls_key_file": tls[1]}.get(key) or FILE_CONTENTS[key].encode()
                with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as file:
                    file.write(contents)
            moved[key] = path
        else:
            moved[key] = value
    return moved


def toml_string(value):
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def toml_key(key):
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else toml_string(key)


def toml_value(value):
    """A value written back as TOML: a table in a list as an inline table."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return toml_string(value)
    if isinstance(value, list):
        return "[%s]" % ", ".join(toml_value(item) for item in value)
    if isinstance(value, dict):
        return "{ %s }" % ", ".join("%s = %s" % (toml_key(key), toml_value(item)) for key, item in value.items())
    return repr(value)


def toml_text(table, prefix=()):
    """``table`` written back as TOML (tables after the keys, as TOML wants)."""
    lines, subtables = [], []
    for key, value in table.items():
        name = toml_key(key)
        if isinstance(value, dict):
            subtables.append((prefix + (name,), value))
        else:
            lines.append("%s = %s" % (name, toml_value(value)))
    text = "\n".join(lines) + "\n"
    for path, value in subtables:
        text += "[%s]\n" % ".".join(path) + toml_text(value, path)
    return text


def starts(config_file):
    """The service's checks at start, in serve's order, up to its state directory: ConfigError if refused."""
    config = relay_config.load(config_file, None, None, None)
    tokens = auth.load(config.tokens_file)
    relay_config.read_pin(config)
    check_exposure(config, tokens, tls_context(config))
    relay_config.relay_settings(config)
    connection_cap(config)
    read_secret(config.incoming)
    read_authorization(config.alertmanager.credentials_file)
    return config


def key_paths(table, prefix=""):
    """The keys of a parsed TOML table as configure.md writes them: ``key``, ``table.key``; a table of names
    (``alertmanager.receivers``) is one key."""
    paths = set()
    for key, value in table.items():
        if isinstance(value, dict) and prefix + key != "alertmanager.receivers":
            paths |= key_paths(value, prefix + key + ".")
        else:
            paths.add(prefix + key)
    return paths


def refused_naming_known(tmp_path, table):
    """The keys [``table``] knows, as the reader's refusal of an unknown one lists them."""
    path = tmp_path / ("%s.toml" % table)
    path.write_text("[%s]\nno_such_key = 1\n" % table)
    with pytest.raises(relay_config.ConfigError) as refusal:
        relay_config.load(str(path), None, None, None)
    known = re.search(r"\(known: ([^)]*)\)", str(refusal.value))
    assert known, str(refusal.value)
    return {"%s.%s" % (table, name) for name in known.group(1).split(", ")}


def documented_keys():
    table = section(manual_page("configure.md"), "Every key")
    return re.findall(r"^\| `([a-z_.]+)` \|", table, re.M)


def test_every_key_the_reader_takes_is_in_the_one_table(tmp_path):
    accepted = set(relay_config._TOP)
    accepted |= {"%s.%s" % (table, key) for table, keys in RELAY_TABLES.items() for key in keys}
    for table in ("heartbeat", "database", "incoming", "alertmanager", "budget", "watchdog"):
        accepted |= refused_naming_known(tmp_path, table)
    documented = documented_keys()
    assert len(documented) == len(set(documented)), "a key twice in the table"
    assert set(documented) == accepted


def test_a_key_outside_the_table_is_refused(tmp_path):
    path = tmp_path / "config.toml"
    path.write_text("no_such_key = 1\n")
    with pytest.raises(relay_config.ConfigError, match="unknown key no_such_key"):
        relay_config.load(str(path), None, None, None)


@pytest.mark.parametrize("block", blocks("toml"), ids=case_id)
def test_each_toml_snippet_parses_and_the_relay_takes_it(block, tmp_path, tls_pair, monkeypatch):
    page, fragment, text = block
    table = tomllib.loads(text)
    if fragment:
        unknown = key_paths(table) - set(documented_keys())
        assert not unknown, "%s: a fragment names keys the relay does not know: %s" % (page, sorted(unknown))
        return
    monkeypatch.delenv("CREDENTIALS_DIRECTORY", raising=False)
    for variable in ("SMS_RELAY_SERVER_TOKENS", "SMS_RELAY_SERVER_PIN", "STATE_DIRECTORY"):
        monkeypatch.delenv(variable, raising=False)
    config_file = tmp_path / "etc" / "config.toml"
    config_file.parent.mkdir()
    config_file.write_text(toml_text(made_in(str(tmp_path), table, tls_pair)))
    config = starts(str(config_file))
    assert config.listen == table.get("listen", config.listen)


def test_the_snippets_are_found():
    """The extraction still finds the snippets: the full example, the TLS one and a marked fragment count."""
    pages = [page for page, _, _ in blocks("toml")]
    assert "docs/configure.md" in pages and "docs/send-and-read.md" in pages and len(pages) >= 7
    assert len(blocks("yaml")) >= 3


def yaml_blocks(key):
    return [block for block in blocks("yaml") if re.search(r"^%s:" % key, block[2], re.M) and not block[1]]


def with_files_made(root, text):
    """The YAML with each absolute credentials_file it names moved under ``root`` and made there."""
    def made(match):
        path = os.path.join(root, match.group(2).lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write("a-token\n")
        return match.group(1) + path
    return re.sub(r"(credentials_file:\s*)(/\S+)", made, text)


@pytest.mark.parametrize(("key", "program", "check"), [
    ("route", "amtool", "check-config"),
    ("scrape_configs", "promtool", "check config"),
    ("groups", "promtool", "check rules"),
])
def test_each_whole_alertmanager_or_prometheus_snippet_passes_its_checker(key, program, check, tmp_path):
    found = yaml_blocks(key)
    if not found:
        assert key == "groups", "no %s snippet found" % key   # the rules are a file of their own, checked there
        return
    tool = shutil.which(program)
    if tool is None:
        pytest.skip("%s is not installed (Debian's prometheus-alertmanager / prometheus)" % program)
    for number, (page, _, text) in enumerate(found):
        path = tmp_path / ("%s-%d.yml" % (key, number))
        path.write_text(with_files_made(str(tmp_path), text))
        done = subprocess.run([tool, *check.split(), str(path)], capture_output=True, text=True, timeout=30)
        assert done.returncode == 0 and "SUCCESS" in done.stdout + done.stderr, (page, done.stdout + done.stderr)


def test_the_grafana_contact_point_is_one():
    yaml = pytest.importorskip("yaml")
    [(page, _, text)] = yaml_blocks("contactPoints") or yaml_blocks("apiVersion")
    [point] = yaml.safe_load(text)["contactPoints"]
    [receiver] = point["receivers"]
    assert receiver["type"] == "webhook" and receiver["settings"]["url"].endswith("/v1/alertmanager"), page


def slug(heading):
    """The anchor a heading gets on GitHub: lower case, punctuation but - and _ dropped, spaces as -."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    text = re.sub(r"```.*?```", "", page_text(path), flags=re.S)
    return {slug(heading) for heading in re.findall(r"^#+ (.*)$", text, re.M)}


def links(path):
    text = re.sub(r"```.*?```", "", page_text(path), flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    return [target for target in re.findall(r"\]\(([^)\s]+)\)", text) if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("path", PAGES, ids=lambda path: os.path.relpath(path, os.path.dirname(DOCS)))
def test_every_relative_link_leads_to_a_file_and_heading(path):
    broken = []
    for target in links(path):
        name, _, anchor = target.partition("#")
        goal = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(goal):
            broken.append(target)
        elif anchor and (not goal.endswith(".md") or anchor not in anchors(goal)):
            broken.append(target)
    assert not broken, broken


def test_the_contents_list_every_page():
    listed = set(re.findall(r"\]\(([\w-]+\.md)\)", manual_page("README.md")))
    pages = {name for name in os.listdir(DOCS) if name.endswith(".md") and name != "README.md"}
    assert listed == pages


@pytest.mark.parametrize("name", sorted(name for name in os.listdir(DOCS) if name.endswith(".md")))
def test_each_page_starts_with_what_it_is_for(name):
    title, blank, purpose = manual_page(name).split("\n")[:3]
    assert title.startswith("# ") and blank == "" and purpose and not purpose.startswith(("#", "|", "`"))


@pytest.mark.parametrize("path", PAGES, ids=lambda path: os.path.relpath(path, os.path.dirname(DOCS)))
def test_every_code_fence_is_a_line_of_its_own_and_closes(path):
    fences = [line.strip() for line in page_text(path).split("\n") if line.lstrip().startswith("```")]
    assert all(re.fullmatch(r"```\w*", fence) for fence in fences), [f for f in fences if not re.fullmatch(r"```\w*", f)]
    assert len(fences) % 2 == 0 and all(fence == "```" for fence in fences[1::2])


def default_in_effect(key):
    """What the relay runs with for ``key`` when the file leaves it out."""
    config = relay_config.load(None, None, None, "/nonexistent-state")
    table, _, name = key.rpartition(".")
    if not table:
        if key == "resend_unknown":
            return relay_config.relay_settings(config).resend_unknown
        return config.listen if key == "listen" else getattr(config, key)
    if table in RELAY_TABLES:
        return getattr(relay_config.relay_settings(config), RELAY_TABLES[table][name])
    if table == "incoming":
        return getattr(config.incoming, INCOMING_KEYS[name])
    if table == "database":
        return getattr(config, {"url": "database_url"}.get(name, name))
    return getattr(config.alertmanager, name)


def literal_defaults():
    table = section(manual_page("configure.md"), "Every key")
    rows = re.findall(r"^\| `([a-z_.]+)` \| `([^`]+)` \|", table, re.M)
    return [(key, tomllib.loads("v = %s" % value)["v"]) for key, value in rows]


@pytest.mark.parametrize(("key", "default"), literal_defaults())
def test_each_default_the_table_gives_is_the_one_in_effect(key, default):
    assert default_in_effect(key) == default
