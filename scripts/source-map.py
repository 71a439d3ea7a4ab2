#!/usr/bin/env python3
"""Checks that docs/architecture.md's source map names every tracked file.

A file counts as named when the map holds its name (as a word), its stem
followed by ".*" (failure.* for failure.cpp and failure.hpp), or its
folder's path ending in "/" where the map describes a folder as a whole.
Exits 1 and lists the files the map leaves out.
"""
import os
import re
import subprocess
import sys

root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                      capture_output=True, text=True).stdout.strip()
os.chdir(root)
with open("docs/architecture.md", encoding="utf-8") as f:
    text = f.read()
start = text.index("## Source map")
end = text.index("\n## ", start + 1)
source_map = text[start:end]

files = subprocess.run(["git", "ls-files"], check=True, capture_output=True,
                       text=True).stdout.split("\n")


def named(path):
    name = os.path.basename(path)
    stem = name.split(".")[0]
    if re.search(r"(?<![\w.-])" + re.escape(name) + r"(?![\w.-])", source_map):
        return True
    if re.search(r"(?<![\w.-])" + re.escape(stem) + r"\.\*", source_map):
        return True
    folder = os.path.dirname(path)
    while folder:
        tail = "/".join(folder.split("/")[-2:]) + "/"
        if re.search(r"(?<![\w.-])" + re.escape(tail) + r"(?:\s|$)",
                     source_map) and folder.split("/")[-1] in WHOLE:
            return True
        folder = os.path.dirname(folder)
    return False


# Folders that the map describes as a whole rather than file by file.
WHOLE = {"site-packages"}

missing = [p for p in files if p and not named(p)]
if missing:
    print("docs/architecture.md's source map leaves out:")
    for p in missing:
        print("  " + p)
    sys.exit(1)
print(f"source map: all {len([p for p in files if p])} tracked files named")
