"""The README as the tests read it: its examples, found by their first line,
and the steps its text gives."""

import os
import re
import textwrap

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(REPO, "README.md")

# A fenced block, at any indent (a block inside a list item is indented).
FENCE = re.compile(r"^([ \t]*)```(\w*)\n(.*?)^\1```[ \t]*\n", re.M | re.S)
# The output an example shows: "prints", then a block indented by 4.
PRINTS = re.compile(r"\nprints\n\n((?: {4}.*\n)+)")


def text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def flowing():
    """The README's prose, without its fenced blocks, every run of blanks
    and line ends made one blank: a step is found whatever line it was
    wrapped over."""
    return re.sub(r"\s+", " ", FENCE.sub("", text()))


def example(first):
    """(block, printed): the README's fenced block whose first line is
    `first`, as a reader copies it (without the list item's indent), and
    the output the README shows after it ("" when it shows none). Exactly
    one block must begin so."""
    whole = text()
    found = []
    for m in FENCE.finditer(whole):
        indent = m.group(1)
        block = "".join(line[len(indent):] if line.startswith(indent) else line
                        for line in m.group(3).splitlines(True))
        if block.split("\n", 1)[0] == first:
            found.append((block, m.end()))
    assert len(found) == 1, "%d README blocks begin with %r" % (len(found), first)
    block, end = found[0]
    m = PRINTS.match(whole, end)
    return block, textwrap.dedent(m.group(1)) if m else ""


def quoted(pattern):
    """The one code span of the README (text between backticks, wrapping
    undone) that the regular expression matches from its start."""
    spans = [s for s in re.findall(r"`([^`]+)`", flowing()) if re.match(pattern, s)]
    assert len(set(spans)) == 1, "README spans matching %r: %r" % (pattern, spans)
    return spans[0]
