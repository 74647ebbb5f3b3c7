#!/usr/bin/env python3
"""Fails when the modules of a C-style source folder depend on each other in a circle.

A module is the pair name.h / name.cpp. Module A depends on module B when a
file of A includes B's header or when A's code names a function that B's
source defines (a call or a function pointer). Every strongly connected group
of two or more modules is reported with one circle through it and the lines
that make each step.

  check_core_layers.py FOLDER     check a folder
  check_core_layers.py --self-test
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include\s*[<"]([^">]+)[">]', re.M)
# A definition starts at the beginning of a line, is not static and is
# followed by its body.
DEFINITION = re.compile(r'^(?!static\b)(?:[A-Za-z_][\w\s\*]*?[\s\*])([A-Za-z_]\w*)\s*\([^;{]*\)\s*\{', re.M)
IDENTIFIER = re.compile(r'\b([A-Za-z_]\w*)\b')


def strip_comments_and_strings(text):
    """Blanks comments and string literals, keeping line numbers."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    pattern = r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\''
    return re.sub(pattern, blank, text, flags=re.S)


def line_of(text, offset):
    return text.count('\n', 0, offset) + 1


def read_modules(folder):
    """{module: [(path, raw text, code text)]} for the .h and .cpp files of the folder."""
    modules = {}
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext not in ('.h', '.cpp', '.c'):
            continue
        path = os.path.join(folder, name)
        with open(path, encoding='utf-8') as f:
            raw = f.read()
        modules.setdefault(stem, []).append((path, raw, strip_comments_and_strings(raw)))
    return modules


def dependencies(modules):
    """{(a, b): reason} for every dependency of module a on another module b."""
    headers = {stem + '.h': stem for stem, files in modules.items() if any(p.endswith('.h') for p, _, _ in files)}
    defined = {}
    for stem, files in modules.items():
        for path, _, code in files:
            if path.endswith('.h'):
                continue
            for m in DEFINITION.finditer(code):
                defined.setdefault(m.group(1), stem)
    edges = {}
    for stem, files in modules.items():
        for path, raw, code in files:
            for m in INCLUDE.finditer(raw):
                target = headers.get(os.path.basename(m.group(1)))
                if target is not None and target != stem:
                    edges.setdefault((stem, target), '%s:%d includes %s' % (
                        os.path.basename(path), line_of(raw, m.start()), m.group(1)))
            if path.endswith('.h'):
                continue
            for m in IDENTIFIER.finditer(code):
                target = defined.get(m.group(1))
                if target is not None and target != stem:
                    edges.setdefault((stem, target), '%s:%d uses %s' % (
                        os.path.basename(path), line_of(code, m.start()), m.group(1)))
    return edges


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; the groups of more than one node."""
    successors = {n: sorted(b for (a, b) in edges if a == n) for n in nodes}
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in successors[v]:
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
                groups.append(sorted(group))

    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return groups


def circle_in(group, edges):
    """One circle through the first module of the group, by breadth-first search."""
    members = set(group)
    start = group[0]
    previous = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for (a, b) in sorted(edges):
            if a != v or b not in members:
                continue
            if b == start:
                path = [v]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                path.reverse()
                return path + [start]
            if b not in previous:
                previous[b] = v
                queue.append(b)
    return [start]


def check(folder, out=sys.stdout):
    modules = read_modules(folder)
    edges = dependencies(modules)
    groups = strongly_connected(modules.keys(), edges)
    for group in groups:
        circle = circle_in(group, edges)
        print('circle among %s:' % ', '.join(group), file=out)
        for a, b in zip(circle, circle[1:]):
            print('  %s -> %s (%s)' % (a, b, edges[(a, b)]), file=out)
    if not groups:
        print('%d modules in %s, no circle' % (len(modules), folder), file=out)
    return 1 if groups else 0


def self_test():
    """The check finds a circle made by a call alone and passes the same files without it."""
    files = {
        'a.h': 'void a_run(void);\n',
        'a.cpp': '#include "a.h"\n#include "b.h"\nvoid a_run(void)\n{\n    b_run();\n}\n',
        'b.h': 'void b_run(void);\n',
        'b.cpp': '#include "b.h"\nvoid a_run(void);\nstatic void local(void) {}\n'
                 'void b_run(void)\n{\n    // a_run() in a comment is no call\n    a_run();\n}\n',
    }
    with tempfile.TemporaryDirectory() as folder:
        for name, text in files.items():
            with open(os.path.join(folder, name), 'w') as f:
                f.write(text)
        with open(os.devnull, 'w') as quiet:
            found = check(folder, quiet)
            with open(os.path.join(folder, 'b.cpp'), 'w') as f:
                f.write(files['b.cpp'].replace('void a_run(void);\n', '').replace('    a_run();\n', ''))
            clean = check(folder, quiet)
    if found != 1 or clean != 0:
        print('self test failed: circle %d, without it %d' % (found, clean))
        return 1
    print('self test passed')
    return 0


if __name__ == '__main__':
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
