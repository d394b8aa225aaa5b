#!/usr/bin/env python3
"""Finds include loops that span two folders of the libraries and programs.

A unit is a .h/.cpp pair (uSentlist.h with uSentlist.cpp): a header that includes another
unit's header while that unit's source includes the first header ties the two units together
just as hard as two headers that include each other. The check reads the #include "..." lines
of every unit and reports:

- each loop of units (a strongly connected set) whose units live in more than one folder;
- each include of a folder that the including folder's targets do not link (directly or through
  another library), with the file and line where it is written: it would build only by luck.

Exits 1 when it finds either, 0 when the tree is clean. Run from anywhere:

    python3 scripts/include-loops.py [--units]   # --units also lists loops inside one folder
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The folders in the order the top-level CMakeLists.txt adds them.
FOLDERS = ["common", "platform", "stores", "protocol", "mail", "widgets", "client", "configure",
           "pendview", "updater", "listforge", "service", "tools"]


def allowed_folders():
    """Which folders each folder may include: what its targets link, directly or through the
    libraries they link, read from its CMakeLists.txt (so the check follows the build)."""
    links = {}
    for folder in FOLDERS:
        text = (ROOT / folder / "CMakeLists.txt").read_text(encoding="utf-8")
        used = set()
        for m in re.finditer(r"target_link_libraries\(\s*([^\s)]+)([^)]*)\)", text):
            used.update(w for w in m.group(2).split() if w in FOLDERS and w != folder)
        links[folder] = used
    closure = {}
    for folder in FOLDERS:
        seen, todo = set(), list(links[folder])
        while todo:
            f = todo.pop()
            if f not in seen:
                seen.add(f)
                todo.extend(links[f])
        closure[folder] = seen
    return closure


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def unit_of(path: pathlib.Path) -> str:
    """The unit a file belongs to: its path from the root without the extension."""
    return path.relative_to(ROOT).with_suffix("").as_posix()


def resolve(name: str, including: pathlib.Path):
    """The file of this tree an include names, or None (a system or generated header)."""
    for base in (ROOT, including.parent):
        candidate = (base / name).resolve()
        if candidate.is_file() and ROOT in candidate.parents:
            return candidate
    return None


def read_edges():
    """(from unit, to unit, file, line) for every include between two units of the tree."""
    edges = []
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    target = resolve(m.group(1), path)
                    if target is None:
                        continue
                    a, b = unit_of(path), unit_of(target)
                    if a != b:
                        edges.append((a, b, path.relative_to(ROOT).as_posix(), number))
    return edges


def strongly_connected(nodes, succ):
    """Tarjan's algorithm, iterative (the tree is deep enough to matter for recursion)."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(succ.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(succ.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def folder_of(unit: str) -> str:
    return unit.split("/", 1)[0]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", action="store_true",
                        help="also list the loops of units inside one folder")
    args = parser.parse_args()

    edges = read_edges()
    succ, nodes = {}, set()
    for a, b, _, _ in edges:
        succ.setdefault(a, set()).add(b)
        nodes.update((a, b))

    allowed = allowed_folders()
    failures = 0
    loops = strongly_connected(nodes, succ)
    for loop in loops:
        folders = sorted({folder_of(u) for u in loop})
        if len(folders) > 1:
            failures += 1
            print(f"loop across {', '.join(folders)}: {' '.join(loop)}")
        elif args.units:
            print(f"loop inside {folders[0]}: {' '.join(loop)}")

    for a, b, path, number in edges:
        fa, fb = folder_of(a), folder_of(b)
        if fa != fb and fb not in allowed[fa]:
            failures += 1
            print(f"{path}:{number}: {fa}/ includes {b} ({fb}/ is not below {fa}/)")

    units = len(nodes)
    print(f"{units} units, {len(edges)} includes between them, "
          f"{sum(1 for l in loops if len({folder_of(u) for u in l}) > 1)} loops across folders, "
          f"{failures} findings")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
