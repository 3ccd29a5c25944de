"""The manual page against the documentation site: every message in the same
order with the same exit status, and the same set of statuses.

The site's docs/tool/messages.md holds the tool's messages and statuses
once, in two tables; man/QENT.1 repeats them in its DIAGNOSTICS and EXIT
STATUS sections. This check fails, naming the difference, when the two part.

usage: python3 man_check.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path


def tables(markdown):
    """The Markdown tables of a page, each a list of rows of cell texts."""
    found, rows = [], None
    for line in markdown.splitlines():
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if rows is None:
                rows = []
            elif not all(set(c) <= set("-:") for c in cells):
                rows.append(cells)
        elif rows is not None:
            found.append(rows)
            rows = None
    if rows is not None:
        found.append(rows)
    return found


def status(text):
    """(shell status, returned value) of '255 (-1)', '255 (\\-1)' or '0'."""
    m = re.match(r"(\d+)(?:\s*\((\\?-\d+)\))?", text)
    if not m:
        raise ValueError(f"no status in {text!r}")
    shell = int(m.group(1))
    returned = int(m.group(2).replace("\\", "")) if m.group(2) else 0
    return shell, returned


def docs_messages(page):
    """[(message, shell, returned)] of the message table, and the statuses of
    the status table."""
    messages, statuses = tables(page)[:2]
    rows = []
    for message, shell, _ in messages:
        quoted = re.findall(r"`([^`]*)`", message)
        text = quoted[0] if quoted else message.split("(")[0].strip()
        rows.append((normal(text),) + status(shell))
    return rows, {(int(s), int(r)) for s, r, _ in statuses}


def section(man, name):
    m = re.search(rf"^\.SH {name}\n(.*?)(?=^\.SH )", man, re.M | re.S)
    if not m:
        raise ValueError(f"no section {name} in the manual page")
    return m.group(1)


def man_messages(man):
    rows = []
    for entry in section(man, "DIAGNOSTICS").split(".TP\n")[1:]:
        first, rest = entry.split("\n", 1)
        text = re.sub(r"^\.B\s+", "", first)
        rows.append((normal(text),) + status(rest.strip()))
    statuses = set()
    for entry in section(man, "EXIT STATUS").split(".TP\n")[1:]:
        statuses.add(status(entry.split("\n", 1)[0]))
    return rows, statuses


def normal(text):
    """A message with its variable parts (the results path, the byte count)
    as one placeholder, and troff's escapes undone."""
    text = re.sub(r"\\f[IB](.*?)\\f[PR]", "<>", text)
    text = text.replace("<results>", "<>").replace("\\-", "-").replace("\\&", "")
    return re.sub(r"\bfewer than N bytes", "fewer than <> bytes", text).strip()


def main(source):
    source = Path(source)
    docs, docs_statuses = docs_messages((source / "docs/tool/messages.md").read_text())
    man, man_statuses = man_messages((source / "man/QENT.1").read_text())
    problems = []
    for i in range(max(len(docs), len(man))):
        d = docs[i] if i < len(docs) else None
        m = man[i] if i < len(man) else None
        if d != m:
            problems.append(f"message {i + 1}: the site has {d}, the manual page {m}")
    if docs_statuses != man_statuses:
        problems.append(f"statuses: the site has {sorted(docs_statuses)},"
                        f" the manual page {sorted(man_statuses)}")
    if {(s, r) for _, s, r in docs} != docs_statuses:
        problems.append("the site's message table and status table name different statuses")
    for p in problems:
        print(p)
    print(f"{len(docs)} messages and {len(docs_statuses)} statuses compared:"
          f" {'the same' if not problems else 'different'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
