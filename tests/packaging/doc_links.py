#!/usr/bin/env python3
"""doc_links.py FILE.md...: every relative link in the given Markdown files names a file that
exists (relative to the linking file), and a #fragment names a heading of the target. A code block
shown right after a link to a shipped configuration (packaging/...) must be an excerpt of it: its
lines appear in that file, in order, so the guide cannot drift from what the package installs."""
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```")


def slug(heading):
    # The anchors GitHub gives headings: lower case, punctuation dropped, blanks as hyphens.
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def anchors(path):
    found, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                found.add(slug(line.lstrip("#")))
    return found


def is_excerpt(block, path):
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    i = 0
    for want in block:
        while i < len(lines) and lines[i] != want:
            i += 1
        if i == len(lines):
            return False
        i += 1
    return True


def check(md):
    problems = []
    base = os.path.dirname(md)
    # shipped: the configuration the paragraph just read links to, if any.
    fenced, block, shipped, blank = False, [], None, False
    with open(md, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if FENCE.match(line):
                if fenced and shipped and block and not is_excerpt(block, shipped):
                    problems.append(f"{md}:{n}: the block above is not an excerpt of {shipped}")
                if fenced:
                    shipped = None
                fenced, block = not fenced, []
                continue
            if fenced:
                block.append(line)
                continue
            if not line.strip():
                blank = True
                continue
            if blank:
                shipped, blank = None, False
            for target in LINK.findall(line):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue  # http:, mailto:, file: ...
                name, _, fragment = target.partition("#")
                path = os.path.normpath(os.path.join(base, name)) if name else md
                if not os.path.exists(path):
                    problems.append(f"{md}:{n}: {target}: no such file {path}")
                    continue
                if fragment and path.endswith(".md") and fragment not in anchors(path):
                    problems.append(f"{md}:{n}: {target}: no heading #{fragment} in {path}")
                if os.path.basename(os.path.dirname(os.path.abspath(path))) == "packaging" \
                        and os.path.isfile(path):
                    shipped = path
    return problems


def main(files):
    if not files:
        print("usage: doc_links.py FILE.md...")
        return 2
    problems = [p for md in files for p in check(md)]
    for p in problems:
        print(p)
    print(f"{len(files)} files, {len(problems)} broken links or excerpts")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
