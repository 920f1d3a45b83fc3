#!/usr/bin/env python3
"""Checks the #include lines of the sources against the layer table.

A module is a folder under one of the source roots (under agent/, a subfolder
of it). The table in LAYERS.md gives each module a layer; a module may include
modules of lower layers, and those of its own layer that its row names. Files
at a root belong to the module named for them in the table ("main.cpp" ->
main). Generated headers, found in the build tree only, are not edges.

  layers.py check [--root DIR]        fail on an arrow the table does not allow
  layers.py graph [--root DIR]        print cycles, fan-in and fan-out
  layers.py self-test [--root DIR]    plant a back edge and expect a failure
"""
import argparse
import os
import re
import sys

SOURCE_ROOTS = ("libs/tv4-core/src", "apps/desktop/src")
# Subfolders of these folders are modules of their own; cycles among them are
# the only ones allowed.
GROUPS = ("agent",)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*(\d+)\s*\|([^|]*)\|")


def module_of(rel):
    parts = rel.split("/")
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]
    if parts[0] in GROUPS and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def load_table(root):
    table = {}
    with open(os.path.join(root, "LAYERS.md"), encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if not m:
                continue
            also = set(re.findall(r"`([^`]+)`", m.group(3)))
            table[m.group(1)] = (int(m.group(2)), also)
    return table


def sources(root):
    for side in SOURCE_ROOTS:
        base = os.path.join(root, side)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if name.endswith((".hpp", ".cpp", ".h", ".inc")):
                    path = os.path.join(dirpath, name)
                    yield side, os.path.relpath(path, base).replace(os.sep, "/"), path


def edges(root, planted=()):
    """Yields (side, file, from_module, to_side, to_module, include)."""
    files = list(sources(root))
    known = {side: set() for side in SOURCE_ROOTS}
    for side, rel, _ in files:
        known[side].add(rel)
    for side, rel, path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        includes = INCLUDE.findall(text)
        includes += [inc for (p, inc) in planted if p == rel]
        for inc in includes:
            if "/" not in inc:
                continue  # generated in the build tree, or beside the file
            to_side = None
            # The application's folders shadow none of the core's: an include
            # resolves to the root that holds the file.
            for s in (side,) + tuple(x for x in SOURCE_ROOTS if x != side):
                if inc in known[s]:
                    to_side = s
                    break
            if to_side is None:
                yield side, rel, module_of(rel), None, None, inc
                continue
            yield side, rel, module_of(rel), to_side, module_of(inc), inc


def check(root, planted=()):
    table = load_table(root)
    problems = []
    seen_modules = set()
    for side, rel, _ in sources(root):
        seen_modules.add(module_of(rel))
    for m in sorted(seen_modules - set(table)):
        problems.append(f"module {m} has no row in LAYERS.md")
    for m in sorted(set(table) - seen_modules):
        problems.append(f"LAYERS.md names {m}, which has no source file")
    core = SOURCE_ROOTS[0]
    for side, rel, frm, to_side, to, inc in edges(root, planted):
        where = f"{side}/{rel}"
        if to_side is None:
            continue  # generated in the build tree (the compiler checks the rest)
        if frm == to:
            continue
        if side == core and to_side != core:
            problems.append(f"{where}: the core includes the application (\"{inc}\")")
            continue
        if frm not in table or to not in table:
            continue
        lf, also = table[frm]
        lt, _ = table[to]
        if lt < lf or to in also:
            continue
        why = "a higher layer" if lt > lf else "its own layer, not named in its row"
        problems.append(
            f"{where}: {frm} (layer {lf}) includes \"{inc}\" of {to} (layer {lt}): {why}")
    problems += cycle_problems(root, planted)
    return problems


def graph(root, planted=()):
    g = {}
    for side, rel, frm, to_side, to, _ in edges(root, planted):
        g.setdefault(frm, set())
        if to is not None and to != frm:
            g[frm].add(to)
            g.setdefault(to, set())
    return g


def sccs(g):
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(g[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(g):
        if v not in index:
            visit(v)
    return [c for c in out if len(c) > 1]


def cycle_problems(root, planted=()):
    problems = []
    for comp in sccs(graph(root, planted)):
        groups = {c.split("/")[0] for c in comp}
        if len(groups) == 1 and "/" in comp[0]:
            continue  # among the subfolders of one group
        problems.append("modules in a cycle: " + ", ".join(comp))
    return problems


def report(root):
    g = graph(root)
    fan_in = {m: 0 for m in g}
    for m, tos in g.items():
        for t in tos:
            fan_in[t] += 1
    cycles = sccs(g)
    print(f"modules: {len(g)}, edges: {sum(len(t) for t in g.values())}")
    print(f"modules in cycles: {sum(len(c) for c in cycles)}")
    for c in cycles:
        print(f"  cycle of {len(c)}: {', '.join(c)}")
    top_out = sorted(g, key=lambda m: (-len(g[m]), m))[:5]
    top_in = sorted(g, key=lambda m: (-fan_in[m], m))[:5]
    print("largest fan-out: " + ", ".join(f"{m} {len(g[m])}" for m in top_out))
    print("largest fan-in: " + ", ".join(f"{m} {fan_in[m]}" for m in top_in))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("check", "graph", "self-test"))
    ap.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    if a.mode == "graph":
        report(root)
        return 0
    if a.mode == "check":
        problems = check(root)
        for p in problems:
            print(p)
        print("layers: ok" if not problems else f"layers: {len(problems)} problem(s)")
        return 1 if problems else 0
    # self-test: plant back edges (the core's lowest module including the
    # application's top, and the application's lowest including its top) and
    # expect each to be reported.
    table = load_table(root)
    files = list(sources(root))

    def first(side, pick):
        ranked = sorted((m for m in table if any(s == side and module_of(r) == m for s, r, _ in files)),
                        key=lambda m: table[m][0])
        module = pick(ranked)
        return next(r for s, r, _ in files if s == side and module_of(r) == module and r.endswith(".hpp"))

    core, app = SOURCE_ROOTS
    top = first(app, lambda ranked: ranked[-1])
    planted = [(first(core, lambda ranked: ranked[0]), top), (first(app, lambda ranked: ranked[0]), top)]
    failed = False
    for victim, target in planted:
        hit = [p for p in check(root, planted=[(victim, target)]) if victim in p or "cycle" in p]
        print(f"planted {victim} -> {target}:")
        print("\n".join("  " + p for p in hit) or "  not reported")
        failed |= not hit
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
