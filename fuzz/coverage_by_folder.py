"""Functions reached per folder of the layout, from an llvm-cov summary export.

usage: coverage_by_folder.py <top> <summary.json>
Tests, testing kits and the fuzz targets themselves are left out.
"""
import json
import os
import sys
from collections import defaultdict

# Folders whose subfolders are libraries of their own.
NESTED = {"pkcs11", "tokend", "hidreader"}


def folder_of(path, top):
    relative = os.path.relpath(path, top)
    parts = relative.split(os.sep)
    if parts[0] in ("..", "fuzz", "testing", "build-fuzz", "build-fuzz-cov") or "tests" in parts:
        return None
    if parts[0] in NESTED and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def main():
    top, summary = os.path.realpath(sys.argv[1]), sys.argv[2]
    with open(summary) as f:
        export = json.load(f)
    reached = defaultdict(lambda: [0, 0])
    for entry in export["data"][0]["files"]:
        folder = folder_of(os.path.realpath(entry["filename"]), top)
        if folder is None:
            continue
        functions = entry["summary"]["functions"]
        reached[folder][0] += functions["covered"]
        reached[folder][1] += functions["count"]
    for folder in sorted(reached):
        covered, count = reached[folder]
        print(f"{folder:20} {covered:5}/{count:<5} functions reached")


main()
