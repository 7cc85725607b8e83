#!/usr/bin/env python3
"""Checks the dynamic symbols a built shared library defines.

    scripts/check-exports.py NM LIBRARY EXACTLY SYMBOL...
        the library defines exactly these symbols;
    scripts/check-exports.py NM LIBRARY LIBRARY
        the library defines no symbol of the standard library's templates or
        the platform's (a weak copy that another module's references could
        bind to).

Prints what differs and exits 1; exits 2 when nm fails.
"""
import re
import subprocess
import sys

# Mangled prefixes of entities in std:: and __gnu_cxx:: (functions, members,
# statics of their functions, type information, virtual tables, guard
# variables); a template's mangled name starts with the entity itself, never
# with its return type.
STANDARD_PREFIXES = ("_ZSt", "_ZNSt", "_ZNKSt", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx",
                     "_ZTISt", "_ZTINSt", "_ZTSSt", "_ZTSNSt", "_ZTVSt", "_ZTVNSt",
                     "_ZTTSt", "_ZTTNSt", "_ZGVZNSt", "_ZGVNSt", "_ZTHNSt", "_ZTWNSt",
                     "_ZZSt", "_ZZNSt", "_ZZNKSt")
# The same of the platform's header templates: its text class, formatting and
# trace helpers.
PLATFORM_PREFIXES = ("_ZN8CStringTI", "_ZNK8CStringTI", "_ZZN8CStringTI", "_ZZNK8CStringTI",
                     "_ZN8vxstring", "_ZN8vxformat", "_Z5TraceI", "_Z9TraceInfoI",
                     "_Z10TraceErrorI", "_Z12TraceWarningI", "_Z12TraceVerboseI")


def defined_symbols(nm, library):
    result = subprocess.run([nm, "-D", "--defined-only", library],
                            capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stderr, file=sys.stderr)
        sys.exit(2)
    symbols = set()
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols.add(fields[2].split("@")[0])
    return symbols


# A thunk names its function after the offsets: _ZThn<offset>_, _ZTv<offsets>_.
THUNK = re.compile(r"_ZT(?:hn?\d+_|vn?\d+_n?\d+_)")


def is_standard(symbol):
    thunk = THUNK.match(symbol)
    if thunk:
        symbol = "_Z" + symbol[thunk.end():]
    return symbol.startswith(STANDARD_PREFIXES + PLATFORM_PREFIXES)


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in ("EXACTLY", "LIBRARY"):
        print(__doc__, file=sys.stderr)
        return 2
    nm, library, mode = sys.argv[1:4]
    symbols = defined_symbols(nm, library)
    if mode == "EXACTLY":
        expected = set(sys.argv[4:])
        extra, missing = sorted(symbols - expected), sorted(expected - symbols)
        for symbol in extra:
            print(f"{library}: exports {symbol}, which is not an entry point", file=sys.stderr)
        for symbol in missing:
            print(f"{library}: does not export its entry point {symbol}", file=sys.stderr)
        return 1 if extra or missing else 0
    standard = sorted(s for s in symbols if is_standard(s))
    for symbol in standard:
        print(f"{library}: exports {symbol}, a template copy", file=sys.stderr)
    return 1 if standard else 0


if __name__ == "__main__":
    sys.exit(main())
