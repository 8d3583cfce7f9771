"""What the manual and the READMEs quote the relay as saying is what its code says: every /healthz sentence and every
error sentence they quote is made of the code's own strings, and the Retry-After they and the OpenAPI
description give is the one the answers carry."""

from __future__ import annotations

import ast
import json
import os
import re

import pytest

from front_support import RELAY
from readme_support import PAGES
from sms_relay_server.http.answers import RETRY_AFTER

pytestmark = pytest.mark.once

READMES = PAGES
PACKAGE = os.path.join(RELAY, "sms_relay_server")


def readme_text(path):
    with open(path, encoding="utf-8") as readme:
        return readme.read()


def code_strings():
    """Every string constant of the service's code (an f-string's literal parts included)."""
    found = []
    for folder, _, names in os.walk(PACKAGE):
        for name in names:
            if name.endswith(".py"):
                with open(os.path.join(folder, name), encoding="utf-8") as source:
                    tree = ast.parse(source.read())
                found += [node.value for node in ast.walk(tree)
                          if isinstance(node, ast.Constant) and isinstance(node.value, str)]
    return found


def quoted_sentences():
    """The sentences the READMEs give as the relay's: the first column of /healthz's table, and every
    `503 "..."` or {"error": "..."} they quote (a sentence wrapped over lines joined again)."""
    sentences = []
    for path in READMES:
        text = readme_text(path)
        table = re.search(r"\| sentence begins \| when \|\n\| --- \| --- \|\n((?:\|.*\n)+)", text)
        if table:
            sentences += re.findall(r"^\| `([^`]+)` \|", table.group(1), re.M)
        joined = re.sub(r"\s*\n\s*", " ", text)
        sentences += re.findall(r'\b50\d "([^"]+)"', joined)
        sentences += [s for s in re.findall(r'"error": "([^"]+)"', joined) if s != "..."]
    return sentences


def fragments(sentence):
    """The literal runs of a quoted sentence: what it shows in parentheses, in quotes or as ``...`` stands
    for details filled in at run time, and a ``: `` joins a sentence of the code to the reason inside it."""
    literal = re.sub(r"\([^)]*\)|'[^']*'|\.\.\.", "\0", sentence)
    return [part.strip(" .;") for part in re.split(r"\0|: ", literal) if len(part.strip(" .;")) > 3]


def test_readmes_quote_healthz_sentences():
    sentences = quoted_sentences()
    # The table and the database's sentence are there: the extraction itself still finds them.
    assert any(s.startswith("No modem can send") for s in sentences)
    assert any("does not answer" in s for s in sentences)


@pytest.mark.parametrize("sentence", quoted_sentences())
def test_every_quoted_sentence_is_one_the_code_says(sentence):
    strings = code_strings()
    missing = [part for part in fragments(sentence) if not any(part in string for string in strings)]
    assert not missing, "%r: no string of the code holds %r" % (sentence, missing)


def test_retry_after_is_the_one_sent_everywhere_it_is_told():
    for path in READMES:
        told = set(re.findall(r"Retry-After: (\d+)", readme_text(path)))
        assert told <= {RETRY_AFTER}, (path, told)
    with open(os.path.join(PACKAGE, "http", "openapi.json"), encoding="utf-8") as description:
        openapi = json.load(description)
    headers = []

    def walk(node):
        if isinstance(node, dict):
            if "Retry-After" in node:
                headers.append(node["Retry-After"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(openapi)
    assert headers and all(header["example"] == int(RETRY_AFTER) for header in headers)
