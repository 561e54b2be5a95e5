#!/usr/bin/env python3
"""Enforce the one-way include order between the folders directly under src/.

A file may include headers from its own folder and from any folder below it in
ORDER, never from a folder above it. Run with no arguments from anywhere in the
repository; exit status is 0 when clean, 1 on violations, 2 on usage errors.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections import deque
from dataclasses import dataclass
from pathlib import Path

# Top to bottom. The README states the same list; check_readme keeps them in step.
ORDER = [
    "app",
    "server",
    "heartbeat",
    "tray",
    "modules",
    "sdk",
    "broker",
    "net",
    "datafile",
    "device",
    "log",
    "platform",
]

ARROW = " → "
ORDER_TEXT = ARROW.join(ORDER)
RANK = {folder: i for i, folder in enumerate(ORDER)}
SOURCE_SUFFIXES = (".h", ".cc")

# Quoted includes only: angle brackets name system headers, which are not ours to order.
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"')


@dataclass(frozen=True)
class Include:
    file: str  # path relative to the root, with forward slashes
    line: int
    target: str

    def where(self) -> str:
        return f'{self.file}:{self.line}: includes "{self.target}"'


def strip_comments(text: str) -> str:
    """Blank out // and /* */ comments, keeping line breaks so line numbers hold.

    String and character literals are skipped so a "/*" inside one does not
    start a comment.
    """
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        two = text[i : i + 2]
        if two == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif two == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def find_includes(path: Path, rel: str) -> list[Include]:
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except OSError as e:
        raise SystemExit(f"check_includes: cannot read {rel}: {e}")
    found = []
    for number, line in enumerate(strip_comments(text).splitlines(), start=1):
        m = INCLUDE_RE.match(line)
        if m:
            found.append(Include(rel, number, m.group(1).strip()))
    return found


def source_files(src: Path) -> list[Path]:
    files = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                files.append(Path(dirpath) / name)
    return files


def exists_in_folder(src: Path, folder: str, includer: Path, target: str) -> bool:
    """True when target names a file inside src/<folder>/, looked up next to
    the includer first and then from the folder's top."""
    folder_dir = (src / folder).resolve()
    for base in (includer.parent, src / folder):
        candidate = (base / target).resolve()
        if candidate.is_file() and candidate.is_relative_to(folder_dir):
            return True
    return False


def find_loops(edges: dict[tuple[str, str], Include]) -> list[list[str]]:
    """One shortest cycle per strongly connected group of folders."""
    graph: dict[str, set[str]] = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())

    # Tarjan's algorithm; the graph has a dozen nodes so recursion is fine.
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(graph, key=lambda f: RANK.get(f, len(RANK))):
        if v not in index:
            visit(v)

    loops = []
    for group in groups:
        members = set(group)
        # Start from the highest folder so the message reads top-down.
        start = min(group, key=lambda f: RANK[f])
        previous: dict[str, str] = {}
        queue = deque([start])
        end = None
        while queue and end is None:
            v = queue.popleft()
            for w in sorted(graph[v] & members, key=lambda f: RANK[f]):
                if w == start:
                    end = v
                    break
                if w not in previous:
                    previous[w] = v
                    queue.append(w)
        chain = []
        v = end
        while v != start:
            chain.append(v)
            v = previous[v]
        loops.append([start] + chain[::-1] + [start])
    loops.sort(key=lambda cycle: [RANK[f] for f in cycle])
    return loops


def check_readme(readme: Path, root: Path) -> list[str]:
    shown = display(readme, root)
    try:
        text = readme.read_text(encoding="utf-8")
    except OSError as e:
        return [f"{shown}: cannot read the README ({e.strerror}); it must state the include order `{ORDER_TEXT}`"]
    if f"`{ORDER_TEXT}`" not in text:
        return [
            f"{shown}: does not contain the include order line `{ORDER_TEXT}` "
            "(in backticks, exactly as ORDER in scripts/check_includes.py)"
        ]
    return []


def display(path: Path, root: Path) -> str:
    try:
        return path.resolve().relative_to(root.resolve()).as_posix()
    except ValueError:
        return str(path)


def check(root: Path, readme: Path) -> tuple[int, list[str]]:
    src = root / "src"
    messages: list[str] = []
    files = source_files(src)
    edges: dict[tuple[str, str], Include] = {}
    order_note = f"in the order ({ORDER_TEXT})"

    for path in files:
        rel = path.relative_to(root).as_posix()
        parts = path.relative_to(src).parts
        if len(parts) == 1:
            messages.append(f"{rel}: folder not in the order: files must live in a folder under src/ ({ORDER_TEXT})")
            continue
        folder = parts[0]
        if folder not in RANK:
            messages.append(
                f'{rel}: folder not in the order: "{folder}" is not one of {ORDER_TEXT}; '
                "add it to ORDER in scripts/check_includes.py and the README"
            )
            continue
        for inc in find_includes(path, rel):
            first = inc.target.split("/", 1)[0]
            if first in RANK and "/" in inc.target:
                if first != folder:
                    edges.setdefault((folder, first), inc)
                if RANK[first] < RANK[folder]:
                    messages.append(f"{inc.where()}: {first} is above {folder} {order_note}")
            elif not exists_in_folder(src, folder, path, inc.target):
                messages.append(
                    f"{inc.where()}: unknown include: not under a folder in the order "
                    f"and no such file in src/{folder}/"
                )

    for cycle in find_loops(edges):
        lines = [f"include loop between folders: {ARROW.join(cycle)}"]
        for a, b in zip(cycle, cycle[1:]):
            lines.append(f"  {a} → {b}: {edges[(a, b)].where()}")
        messages.append("\n".join(lines))

    messages.extend(check_readme(readme, root))
    return len(files), messages


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Check that src/ folders include each other only downward: " + ORDER_TEXT
    )
    parser.add_argument(
        "--root",
        type=Path,
        default=Path(__file__).resolve().parent.parent,
        help="repository root holding src/ (default: the repository containing this script)",
    )
    parser.add_argument("--readme", type=Path, help="README that states the order (default: ROOT/README.md)")
    args = parser.parse_args(argv)

    root: Path = args.root
    if not (root / "src").is_dir():
        parser.error(f"{root} has no src/ folder")
    readme = args.readme if args.readme is not None else root / "README.md"

    count, messages = check(root, readme)
    for message in messages:
        print(message)
    print(f"include order: {count} files checked, {len(messages)} violations")
    return 1 if messages else 0


if __name__ == "__main__":
    sys.exit(main())
