#!/usr/bin/env python3
"""Lists the include edges of src/ that point upward in the layer order and
fails when there is any.

The engine is layered so that a folder only includes folders below it:

    util < parameters < tracker < aft < odometry, slam < reconstruction
         < recorder < api < replay

(the public headers in include/ and the generated tables in codegen/ sit
below util; odometry and slam stand beside each other). Inside odometry the
stages are ordered the same way:

    math < sync < ekf < visual < sensors < session < control

Usage: check_include_layers.py [repository root]
"""
import os
import re
import sys

LAYERS = ["kelvaro", "codegen", "util", "parameters", "tracker", "aft",
          ("odometry", "slam"), "reconstruction", "recorder", "api", "replay"]
ODOMETRY_STAGES = ["math", "sync", "ekf", "visual", "sensors", "session", "control"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def rank_of_folder(folder):
    for rank, entry in enumerate(LAYERS):
        if folder == entry or (isinstance(entry, tuple) and folder in entry):
            return rank
    return None


def odometry_stage(parts):
    """Stage index of an odometry path given as its parts after 'odometry'."""
    if len(parts) < 2 or parts[0] not in ODOMETRY_STAGES:
        return None
    return ODOMETRY_STAGES.index(parts[0])


def layer_of(path):
    """(rank, stage) of a path relative to src/ or include/; None if unknown."""
    parts = path.split("/")
    rank = rank_of_folder(parts[0])
    if rank is None:
        return None
    stage = odometry_stage(parts[1:]) if parts[0] == "odometry" else None
    return rank, stage


def upward_edges(root):
    edges = []
    problems = []
    for base in ("include", "src"):
        edges_of_tree(os.path.join(root, base), edges, problems)
    return edges, problems


def edges_of_tree(src, edges, problems):
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".inc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            source = layer_of(rel)
            if source is None:
                problems.append("%s: folder not in the layer order" % rel)
                continue
            if rel.startswith("odometry/") and source[1] is None:
                problems.append("%s: an odometry file outside the stage folders" % rel)
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = layer_of(match.group(1))
                    if target is None:
                        continue
                    same_rank = target[0] == source[0]
                    if target[0] > source[0] or (
                            same_rank and source[1] is not None and target[1] is not None
                            and target[1] > source[1]):
                        edges.append("%s:%d includes %s" % (rel, number, match.group(1)))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges, problems = upward_edges(os.path.abspath(root))
    for line in problems + edges:
        print(line)
    if edges or problems:
        print("%d upward include(s), %d misplaced file(s)" % (len(edges), len(problems)))
        return 1
    print("include layers: no upward edge")
    return 0


if __name__ == "__main__":
    sys.exit(main())
