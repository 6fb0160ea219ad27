"""The tree's rooms go one way: the product under src/ includes neither the
device servers nor test support, the settings include no other module, the
modules' includes form no cycle (the driver on top, the settings below all),
and the device servers (ccdsim in sim/, ccdindi in indi/) stand on the shared
transport in devserver/ without including each other."""

import os
import re

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(SOURCE, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def includes(folder):
    """(file name, top directories it includes from) of a folder's sources."""
    for name in sorted(os.listdir(folder)):
        if name.endswith((".cc", ".h")):
            with open(os.path.join(folder, name)) as f:
                yield name, INCLUDE.findall(f.read())


def sources():
    for module in sorted(os.listdir(SRC)):
        folder = os.path.join(SRC, module)
        if os.path.isdir(folder):
            for name, roots in includes(folder):
                yield module, name, roots


def module_graph():
    modules = {module for module, _, _ in sources()}
    graph = {module: set() for module in modules}
    for module, _, roots in sources():
        graph[module] |= {root for root in roots if root in modules and root != module}
    return graph


def test_only_unit_tests_reach_outside_the_product():
    found = [f"src/{module}/{name} includes {root}/" for module, name, roots in sources()
             for root in roots if root in ("sim", "indi", "devserver", "tests")
             and not name.endswith("_test.cc")]
    assert found == []


def test_device_servers_share_the_transport_and_not_each_other():
    forbidden = {"devserver": {"sim", "indi"}, "sim": {"indi"}, "indi": {"sim"}}
    found = [f"{room}/{name} includes {root}/" for room, roots_forbidden in forbidden.items()
             for name, roots in includes(os.path.join(SOURCE, room))
             for root in roots if root in roots_forbidden
             or (root == "tests" and not name.endswith("_test.cc"))]
    assert found == []


def test_settings_include_no_other_module():
    assert module_graph()["settings"] == set()


def test_module_includes_form_no_cycle():
    graph = module_graph()
    done, path = set(), []

    def visit(module):
        if module in path:
            pytest.fail("modules include each other: " + " -> ".join(path[path.index(module):] + [module]))
        if module in done:
            return
        path.append(module)
        for used in sorted(graph[module]):
            visit(used)
        path.pop()
        done.add(module)

    for module in sorted(graph):
        visit(module)
