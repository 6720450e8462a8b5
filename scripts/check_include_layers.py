#!/usr/bin/env python3
"""Lists the include edges of src/ that point upward in the layer order and
fails when there is any.

The engine is layered so that a folder only includes folders below it:

    util < parameters < tracker < aft < slam < reconstruction < odometry
         < recorder < api < replay

(the public headers in include/ and the generated tables in codegen/ sit
below util). Every folder has a place of its own: odometry may include slam,
never the reverse. Inside odometry and slam the stages are ordered the same
way, each including only the ones before it:

    odometry: math < sync < ekf < visual < sensors < session < factor_graph
              < control
    slam:     map < creation < optimization < loop_closure < markers
              < registration < map_files < step

A file of a staged folder sits in one of its stages (or below one of them).

Usage: check_include_layers.py [repository root]
"""
import os
import re
import sys

LAYERS = ["kelvaro", "codegen", "util", "parameters", "tracker", "aft", "slam", "reconstruction",
          "odometry", "recorder", "api", "replay"]
STAGES = {
    "odometry": ["math", "sync", "ekf", "visual", "sensors", "session", "factor_graph", "control"],
    "slam": ["map", "creation", "optimization", "loop_closure", "markers", "registration", "map_files",
             "step"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """(rank, stage) of a path relative to src/ or include/; None if the
    folder has no place in the order. The stage is None outside the staged
    folders and for a file directly in one, or in an unknown stage."""
    parts = path.split("/")
    if parts[0] not in LAYERS:
        return None
    rank = LAYERS.index(parts[0])
    stages = STAGES.get(parts[0])
    stage = None
    if stages is not None and len(parts) > 2 and parts[1] in stages:
        stage = stages.index(parts[1])
    return rank, stage


def is_upward(source, target):
    if target[0] != source[0]:
        return target[0] > source[0]
    return source[1] is not None and target[1] is not None and target[1] > source[1]


def upward_edges(root):
    edges = []
    problems = []
    for base in ("include", "src"):
        edges_of_tree(os.path.join(root, base), edges, problems)
    return edges, problems


def edges_of_tree(src, edges, problems):
    for folder, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".inc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            source = layer_of(rel)
            if source is None:
                problems.append("%s: folder not in the layer order" % rel)
                continue
            top = rel.split("/")[0]
            if top in STAGES and source[1] is None:
                problems.append("%s: a file of %s/ outside its stage folders" % (rel, top))
            with open(path, encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = layer_of(match.group(1))
                    if target is not None and is_upward(source, target):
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
