#!/usr/bin/env python3
"""Lists the scenarios of one end-to-end file, one a line: every test class defined
in it that is not only the base of others there. The build registers each as its
own CTest entry (python3 <file> <class>).

Run: python3 tests/e2e/scenarios.py tests/e2e/test_qev_commands.py
"""

import ast
import sys


def scenarios(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}

    def base_names(node):
        for b in node.bases:
            if isinstance(b, ast.Attribute):
                yield b.attr
            elif isinstance(b, ast.Name):
                yield b.id

    def is_case(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        return any(b == "TestCase" or is_case(b, seen + (name,)) for b in base_names(node))

    def has_tests(node):
        return any(isinstance(d, ast.FunctionDef) and d.name.startswith("test") for d in node.body)

    used_as_base = {b for n in classes.values() for b in base_names(n)}
    out = []
    for name, node in classes.items():
        if not is_case(name):
            continue
        if name in used_as_base and not has_tests(node):
            continue
        out.append(name)
    return out


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: scenarios.py <end-to-end file>")
    for name in scenarios(sys.argv[1]):
        print(name)
