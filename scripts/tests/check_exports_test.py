#!/usr/bin/env python3
"""Tests of the export check (scripts/check-exports.py)."""
import importlib.util
import os
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def load(name):
    found = importlib.util.spec_from_file_location(name.replace("-", "_"),
                                                  os.path.join(SCRIPTS, name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class CheckExportsTest(unittest.TestCase):
    def test_standard_library_symbols(self):
        exports = load("check-exports")
        cases = [
            ("_ZNSt8_Rb_treeIiiSt9_IdentityIiESt4lessIiESaIiEE4findERKi", True),
            ("_ZNKSt6vectorIiSaIiEE4sizeEv", True),
            ("_ZSt19piecewise_construct", True),
            ("_ZTISt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE", True),
            ("_ZTVNSt7__cxx1115basic_stringbufIcSt11char_traitsIcESaIcEEE", True),
            ("_ZZNSt19_Sp_make_shared_tag5_S_tiEvE5__tag", True),
            ("_ZThn8_NSt13basic_fstreamIcSt11char_traitsIcEED1Ev", True),
            ("_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv", True),
            ("_Z10TraceErrorIA15_DsJPKDsS2_EEvPK16TraceSourceEntryRKT_DpRKT0_", True),
            ("_ZNK8CStringTIDsE3SubEii", True),
            # the library's own, even where std:: types are its arguments
            ("_ZN5vxLib8CArchive8ReadTextINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEEiRT_", False),
            ("_ZThn8_N5vxLib11CStringImpl7ReleaseEv", False),
            ("_ZTIN5vxLib14CMemoryBufferE", False),
            ("GetFactory", False),
            ("IID_IVorMemory", False),
        ]
        for symbol, standard in cases:
            with self.subTest(symbol=symbol):
                self.assertEqual(exports.is_standard(symbol), standard)


if __name__ == "__main__":
    unittest.main()
