#!/usr/bin/env python3
"""Tests of the layering check (scripts/check-layers.py)."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


class CheckLayersTest(unittest.TestCase):
    LAYERS = "low\nmid/Inner\nmid\nhigh\nallow mid/Inner/Carried.h high/Lent.h\n"

    def run_tree(self, files):
        with tempfile.TemporaryDirectory() as root:
            tree = {"cmake/Layers.txt": self.LAYERS, "low/Base.h": "", "mid/Inner/Core.h": "",
                    "mid/Mid.h": "", "high/Top.h": "", "high/Lent.h": ""}
            tree.update(files)
            for path, text in tree.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            result = subprocess.run([sys.executable, os.path.join(SCRIPTS, "check-layers.py"), root],
                                    capture_output=True, text=True)
            return result.returncode, result.stderr

    def test_includes_against_the_order(self):
        cases = [
            # (file, text, exit code, what the report names)
            ("high/A.cpp", '#include "low/Base.h"\n#include "mid/Mid.h"\n', 0, ""),
            ("mid/A.cpp", '#include "high/Top.h"\n', 1, "mid/A.cpp:1: includes high/Top.h"),
            ("mid/A.cpp", '#include "mid/Inner/Core.h"\n', 0, ""),
            # the longest listed folder decides: mid/Inner is below mid
            ("mid/Inner/A.h", '#include "mid/Mid.h"\n', 1, "mid/Inner/A.h:1: includes mid/Mid.h"),
            ("low/A.h", '  #  include "mid/../high/Top.h"\n', 1, "includes high/Top.h"),
            # generated or beside the file, and system headers, are not the tree's
            ("low/A.h", '#include "Top.h"\n#include <high/Top.h>\n', 0, ""),
            ("low/A.h", '// #include "high/Top.h"\n', 0, ""),
            ("mid/Inner/Carried.h", '#include "high/Lent.h"\n', 0, ""),
            ("mid/Inner/Carried.h", '#include "high/Top.h"\n', 1, "includes high/Top.h"),
            ("mid/Inner/Other.h", '#include "high/Lent.h"\n', 1, "includes high/Lent.h"),
            ("mid/Inner/A.h", 'int x;\n#include "low/Base.h"\n#include "high/Top.h"\n', 1,
             "mid/Inner/A.h:3:"),
        ]
        for path, text, code, named in cases:
            with self.subTest(path=path, text=text):
                got, report = self.run_tree({path: text})
                self.assertEqual(got, code, report)
                self.assertIn(named, report)

    def test_a_file_outside_every_listed_folder_fails(self):
        self.LAYERS = "low/Only\nhigh\n"
        code, report = self.run_tree({"low/Stray.cpp": ""})
        self.assertEqual(code, 2)
        self.assertIn("low/Stray.cpp: in no layer", report)


if __name__ == "__main__":
    unittest.main()
