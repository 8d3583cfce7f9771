"""The manual's pages (docs/) and the READMEs beside them, and their code blocks, so that tests can check
that what they show is copy-paste ready and that their links lead somewhere."""

import glob
import os
import re

from front_support import RELAY, ROOT

DOCS = os.path.join(ROOT, "docs")
# Every page of documentation the tests read: the manual and the READMEs that point into it.
PAGES = sorted(glob.glob(os.path.join(DOCS, "*.md"))) + [
    os.path.join(ROOT, "README.md"), os.path.join(RELAY, "README.md"),
    os.path.join(ROOT, "bench", "README.md"), os.path.join(ROOT, "tests", "README.md")]


def page_text(path):
    with open(path, encoding="utf-8") as page:
        return page.read()


def manual_page(name):
    """The text of docs/``name``."""
    return page_text(os.path.join(DOCS, name))


def section(text, heading):
    """The "## ``heading``" section of ``text``, up to the next "## " heading."""
    start = text.index("## %s\n" % heading)
    rest = text[start + 1:]
    end = rest.find("\n## ")
    return text[start:] if end < 0 else text[start:start + 1 + end]


def readme_blocks(heading, language):
    """The ``language`` code blocks of the manual's section ``heading`` (a "## " heading), whichever page
    holds it."""
    [text] = [text for text in map(page_text, PAGES) if "\n## %s\n" % heading in text]
    return re.findall(r"```%s\n(.*?)```" % re.escape(language), section(text, heading), re.S)
