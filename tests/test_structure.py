"""The modules' include graph (scripts/include-graph): no module of src/ includes, through
others, one that includes it, and no include chain is longer than the script's bound."""

import importlib.machinery
import os
import subprocess
import sys
import tempfile
import types
import unittest

import harness

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "include-graph")


def load_script():
    loader = importlib.machinery.SourceFileLoader("include_graph", SCRIPT)
    module = types.ModuleType(loader.name)
    loader.exec_module(module)
    return module


include_graph = load_script()


def write_tree(folder, files):
    """Source files {name: the headers it includes} in `folder`."""
    for name, included in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write("// A file of a made-up tree.\n#include <string>\n")
            f.writelines(f'#include "{header}"\n' for header in included)


class IncludeGraphTest(unittest.TestCase):

    def test_reads_circles_and_chains_of_modules(self):
        cases = [
            # A header and the other module's source close a circle, as one module each.
            ("h and cpp are one module",
             {"a.h": ["b.h"], "a.cpp": ["a.h"], "b.h": [], "b.cpp": ["b.h", "a.h"]},
             [["a", "b"]], 2),
            ("a longer circle and a module outside it",
             {"a.h": ["b.h"], "b.cpp": ["c.h"], "c.h": ["a.h", "d.h"], "d.h": []},
             [["a", "b", "c"]], 4),
            ("tests and their helpers are no modules",
             {"a.h": [], "a_test.cpp": ["b.h"], "b.h": ["a_test.h"], "a_test.h": ["b.h"]},
             [], 1),
            ("the longest of several chains, each module once",
             {"main.cpp": ["x.h", "y.h"], "x.h": ["text.h"], "y.cpp": ["z.h"], "z.h": ["text.h"],
              "text.h": [], "text.cpp": ["text.h"]},
             [], 4),
        ]
        for name, files, circles, chain_length in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                write_tree(folder, files)
                graph = include_graph.read_graph(folder)
                self.assertEqual(include_graph.circles(graph), circles)
                chain = include_graph.longest_chain(graph)
                self.assertEqual(len(chain), chain_length, chain)
                for including, included in zip(chain, chain[1:]):
                    self.assertIn(included, graph[including])

    def test_the_script_fails_on_a_circle_and_names_it(self):
        with tempfile.TemporaryDirectory() as folder:
            write_tree(folder, {"a.h": ["b.h"], "b.cpp": ["a.h"]})
            run = subprocess.run([sys.executable, SCRIPT, folder], capture_output=True,
                                 text=True, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("circle: a b\n", run.stdout)

    def test_src_has_no_circle_and_no_chain_past_the_bound(self):
        graph = include_graph.read_graph(os.path.join(SOURCE_DIR, "src"))
        self.assertIn("main", graph)
        self.assertEqual(include_graph.circles(graph), [])
        chain = include_graph.longest_chain(graph)
        self.assertLessEqual(len(chain), include_graph.MAX_CHAIN, " -> ".join(chain))


if __name__ == "__main__":
    unittest.main()
