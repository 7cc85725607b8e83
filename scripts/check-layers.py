#!/usr/bin/env python3
"""Fails on a quoted include that climbs the layers of cmake/Layers.txt.

    scripts/check-layers.py [ROOT]

Every C and C++ file under the listed folders is read; each quoted include that
names a file under ROOT (the repository root by default) must belong to the
including file's layer or a lower one, or be allowed by an "allow" line. Lists
each climbing include as file:line and exits 1; exits 2 on a file that belongs
to no layer or a layers file it cannot read.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def within(path, entry):
    return path == entry or path.startswith(entry + "/")


def read_layers(layers_file):
    layers, allowed = [], []
    with open(layers_file, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "allow" and len(words) == 3:
                allowed.append((words[1].rstrip("/"), words[2].rstrip("/")))
            elif len(words) == 1 and words[0] != "allow":
                layers.append(words[0].rstrip("/"))
            else:
                raise ValueError(f"{layers_file}:{number}: cannot read '{line.strip()}'")
    return layers, allowed


def layer_of(path, layers):
    """Index of the longest listed folder holding path, or None."""
    best = None
    for index, entry in enumerate(layers):
        if within(path, entry) and (best is None or len(entry) > len(layers[best])):
            best = index
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    layers_file = os.path.join(root, "cmake", "Layers.txt")
    try:
        layers, allowed = read_layers(layers_file)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2

    climbs, homeless = [], []
    for top in dict.fromkeys(entry.split("/")[0] for entry in layers):
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                own = layer_of(path, layers)
                if own is None:
                    homeless.append(path)
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = os.path.normpath(match.group(1)).replace(os.sep, "/")
                        if not os.path.isfile(os.path.join(root, target)):
                            continue  # generated, or beside the file
                        theirs = layer_of(target, layers)
                        if theirs is None or theirs <= own:
                            continue
                        if any(within(path, a) and within(target, b) for a, b in allowed):
                            continue
                        climbs.append(f"{path}:{number}: includes {target} "
                                      f"({layers[own]} is below {layers[theirs]})")

    for path in homeless:
        print(f"{path}: in no layer of cmake/Layers.txt", file=sys.stderr)
    for climb in climbs:
        print(climb, file=sys.stderr)
    if homeless:
        return 2
    return 1 if climbs else 0


if __name__ == "__main__":
    sys.exit(main())
