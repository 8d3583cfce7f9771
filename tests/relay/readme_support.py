"""The relay README's code blocks, so that tests can check that what it shows is copy-paste ready."""

import os
import re

from front_support import RELAY


def readme_blocks(heading, language):
    """The ``language`` code blocks of the README's section ``heading`` (a "## " heading)."""
    with open(os.path.join(RELAY, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## %s\n" % heading):]
    section = section[:section.find("\n## ", 1) if "\n## " in section[1:] else len(section)]
    return re.findall(r"```%s\n(.*?)```" % re.escape(language), section, re.S)
