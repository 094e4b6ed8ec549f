#!/usr/bin/env python3
"""Fails on a quoted include that reaches into another area library without a
link dependency of its own on it, on a cycle in the link graph or in the
include graph between libraries, and on a library in a subfolder that does not
sit below the library of its parent folder: the parent must link it (directly
or not), and every library outside the parent's folder that links it must also
reach the parent; otherwise it belongs in a folder of its own.

A file belongs to the library that compiles it (a header to the library that
compiles the source of the same name), so that one folder may hold two
libraries; any other file belongs to the library whose folder holds it, and a
folder without a library of its own to the nearest folder above it that has
one.

Usage: check_layering.py libraries.tsv src-folder
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_libraries(path):
    libraries = {}
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, links, sources = (line.split("\t") + ["", "", ""])[:4]
            folder = os.path.realpath(folder)
            files = [os.path.realpath(os.path.join(folder, source)) for source in sources.split(";") if source]
            libraries[name] = (folder, [link for link in links.split(";") if link], files)
    return libraries


def file_owners(libraries):
    """Each compiled source, and the header of the same name beside it, with
    the library that compiles it."""
    owners = {}
    for name, (_, _, files) in libraries.items():
        for path in files:
            owners[path] = name
            stem, extension = os.path.splitext(path)
            if extension == ".cpp":
                owners.setdefault(stem + ".h", name)
    return owners


def owner_of(path, folder_owner, src, owners):
    if path in owners:
        return owners[path]
    folder = os.path.dirname(path)
    while True:
        if folder in folder_owner:
            return folder_owner[folder]
        if folder == src or os.path.dirname(folder) == folder:
            return None
        folder = os.path.dirname(folder)


def find_cycle(graph):
    """One cycle of `graph` as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def reachable(graph, start):
    seen = set()
    todo = [start]
    while todo:
        node = todo.pop()
        for nxt in graph.get(node, ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def subfolder_problems(libraries, links, folder_owner):
    problems = []
    for name, (folder, _, _) in sorted(libraries.items()):
        parent_folder = os.path.dirname(folder)
        while parent_folder not in folder_owner and os.path.dirname(parent_folder) != parent_folder:
            parent_folder = os.path.dirname(parent_folder)
        parent = folder_owner.get(parent_folder)
        if parent is None or parent == name:
            continue
        if name not in reachable(links, parent):
            problems.append(f"{name} is in a subfolder of {parent}'s folder but {parent} does not link it")
        for user, (user_folder, _, _) in sorted(libraries.items()):
            inside = user_folder == parent_folder or user_folder.startswith(parent_folder + os.sep)
            if name in links[user] and not inside and parent not in reachable(links, user):
                problems.append(f"{user} links {name}, which is in a subfolder of {parent}'s folder, "
                                f"without reaching {parent}")
    return problems


def main():
    libraries = read_libraries(sys.argv[1])
    src = os.path.realpath(sys.argv[2])
    folder_owner = {folder: name for name, (folder, _, _) in libraries.items()}
    owners = file_owners(libraries)
    links = {name: {link for link in deps if link in libraries} for name, (_, deps, _) in libraries.items()}
    problems = []

    cycle = find_cycle(links)
    if cycle:
        problems.append("link cycle: " + " -> ".join(cycle))

    includes = {name: set() for name in libraries}
    for root, _, files in os.walk(src):
        for file_name in sorted(files):
            if not file_name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, file_name)
            library = owner_of(os.path.realpath(path), folder_owner, src, owners)
            if library is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                text = source.read()
            allowed = links[library]
            for included in INCLUDE.findall(text):
                target = os.path.join(src, included)
                if not os.path.isfile(target):
                    continue
                other = owner_of(os.path.realpath(target), folder_owner, src, owners)
                if other is None or other == library:
                    continue
                includes[library].add(other)
                if other not in allowed:
                    problems.append(f"{os.path.relpath(path, src)} ({library}) includes {included} ({other}) "
                                    f"without a link dependency on {other}")

    problems.extend(subfolder_problems(libraries, links, folder_owner))

    cycle = find_cycle(includes)
    if cycle:
        problems.append("include cycle between libraries: " + " -> ".join(cycle))

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
