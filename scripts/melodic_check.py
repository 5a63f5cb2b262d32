#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Compiles the sources of a build syntax-only against other MoveIt headers.

Each command of the build's compile_commands.json for a source of the package
runs again with -fsyntax-only and -Werror, its MoveIt include folder replaced
by a header tree of another MoveIt and a folder of the packages that tree
lacks (its message headers and srdfdom); all other flags stay the build's own.
Sources whose dependency file from the build lists no MoveIt header are left
out, and commands that differ only in their output are compiled once. Prints
a line per compile as it ends, every failure with its file, version and the
compiler's first lines, then one line per MoveIt version; exits 1 on any error
or warning.

A compile whose inputs are the same as at its last clean run is not run again:
its key is the compiler, the command, the files of the header tree and the
content of the source and of every file that the build's dependency file of
its object lists; a clean compile leaves the key in the cache folder (--cache),
a failed one none. --changed-since REV compiles only the sources that a change
since the merge base of HEAD and REV touches, as scripts/clang_tidy.py counts
it (scripts/build_inputs.py).
scripts/melodic_check.sh finds the folders.
"""

import argparse
import collections
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from xml.etree import ElementTree

from build_inputs import Change, Hashes, dependencies

INCLUDE_OPTIONS = ("-isystem", "-I", "-iquote", "-idirafter")
# Options that name an output; a syntax-only run writes nothing.
OUTPUT_OPTIONS = ("-o", "-MF", "-MT", "-MQ")
DROPPED_FLAGS = ("-c", "-MD", "-MMD")
FAILURE_LINES = 30


# One compile: the source's name in the package, the swapped command, and the
# source's path and the files its object depends on in the build (None: unknown).
Check = collections.namedtuple("Check", "version name directory args source depends")


class CheckError(Exception):
    """The compile commands do not fit the check."""


def split_include(args, i):
    """(option, folder, argument count) of an include option at args[i], or None."""
    for option in INCLUDE_OPTIONS:
        if args[i] == option and i + 1 < len(args):
            return option, args[i + 1], 2
        if args[i].startswith(option) and len(args[i]) > len(option):
            return option, args[i][len(option):], 1
    return None


def swap_moveit(args, directory, moveit_folders, tree_folders):
    """The compiler's arguments with every include of a folder in moveit_folders
    taken out and tree_folders put, with the same option, where the first was;
    outputs dropped and -fsyntax-only -Werror added. None when the command has
    no MoveIt folder."""
    moveit = {os.path.realpath(f) for f in moveit_folders}
    swapped = []
    found = False
    i = 0
    while i < len(args):
        include = split_include(args, i)
        if include:
            option, folder, count = include
            if os.path.realpath(os.path.join(directory, folder)) in moveit:
                if not found:
                    for tree in tree_folders:
                        swapped += [option, tree]
                    found = True
            else:
                swapped += args[i:i + count]
            i += count
        elif args[i] in OUTPUT_OPTIONS:
            i += 2
        elif args[i] in DROPPED_FLAGS:
            i += 1
        else:
            swapped.append(args[i])
            i += 1
    if not found:
        return None
    return swapped + ["-fsyntax-only", "-Werror"]


def command_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def output_of(args):
    return args[args.index("-o") + 1] if "-o" in args else ""


def sees_moveit(directory, output, moveit_folders):
    """Whether the build's dependency file of an object lists a header in a
    MoveIt folder; True without one. A source that includes no MoveIt header
    compiles the same on every MoveIt."""
    try:
        with open(os.path.join(directory, output + ".d")) as f:
            listed = f.read().replace("\\\n", " ").split()
    except OSError:
        return True
    folders = tuple(os.path.normpath(folder) + os.sep for folder in moveit_folders)
    return any(os.path.normpath(os.path.join(directory, path)).startswith(folders) for path in listed)


def checks(entries, package, moveit_folders, versions):
    """The Check of each distinct command of a
    package source that sees MoveIt's headers, for each version, and the
    number of the package's commands that do not. The name is the source's
    path in the package, with its object's target where the source is built
    with other flags too."""
    # A workspace's package folder may hold links to the sources: no realpath.
    package = os.path.abspath(package)
    commands = {}
    unaffected = set()
    for entry in entries:
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if not source.startswith(package + os.sep):
            continue
        args = command_args(entry)
        if not sees_moveit(entry["directory"], output_of(args), moveit_folders):
            unaffected.add(source)
            continue
        plain = swap_moveit(args, entry["directory"], moveit_folders, [])
        if plain is None:
            raise CheckError("%s: no MoveIt include folder (%s) in its compile command"
                             % (os.path.relpath(source, package), " ".join(moveit_folders)))
        commands.setdefault((source, tuple(plain)), (entry["directory"], args, output_of(args)))
    if not commands:
        raise CheckError("no source of %s that includes MoveIt's headers in the compile commands" % package)
    per_source = {}
    for source, _ in commands:
        per_source[source] = per_source.get(source, 0) + 1
    found = []
    for version, trees in versions:
        for (source, _), (directory, args, output) in commands.items():
            name = os.path.relpath(source, package)
            if per_source[source] > 1:
                # CMake's objects are .../CMakeFiles/<target>.dir/...
                target = [part[:-4] for part in output.split("/") if part.endswith(".dir")]
                name += " (%s)" % (target[0] if target else output)
            found.append(Check(version, name, directory, swap_moveit(args, directory, moveit_folders, trees), source,
                               dependencies(directory, output)))
    return found, len(unaffected - {source for source, _ in commands})


def tree_files(folders):
    """The files below the header folders; links to other folders count by their target."""
    files = []
    for folder in folders:
        for root, dirs, names in os.walk(folder):
            files += [os.path.join(root, n) for n in names]
            files += ["%s -> %s" % (os.path.join(root, d), os.readlink(os.path.join(root, d)))
                      for d in dirs if os.path.islink(os.path.join(root, d))]
    return files


def cache_key(check, trees, hashes):
    """The key of a compile, or None when its inputs are not all known."""
    if check.depends is None:
        return None
    compiler = shutil.which(check.args[0]) or check.args[0]
    digest = hashlib.sha256(json.dumps([check.version, check.directory, check.args]).encode())
    digest.update(trees[check.version].encode())
    digest.update(hashes.of_files(set(check.depends) | {os.path.realpath(check.source),
                                                        os.path.realpath(compiler)}).encode())
    return digest.hexdigest()


def compile_one(check):
    start = time.monotonic()
    run = subprocess.run(check.args, cwd=check.directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True)
    return check, run.returncode, run.stdout, time.monotonic() - start


def write_junit(path, results, outcome=None):
    """The results, one case per compile, or one case of outcome: ("skipped"
    or "failure", why) when the check could not run."""
    suite = ElementTree.Element("testsuite", name="melodic_check")
    failures = 0
    for (version, name, *_), status, output, seconds in results:
        case = ElementTree.SubElement(suite, "testcase", classname="moveit-" + version, name=name,
                                      time="%.2f" % seconds)
        if status != 0:
            failures += 1
            ElementTree.SubElement(case, "failure", message="MoveIt %s: %s does not compile" % (version, name)).text = output
    if outcome:
        case = ElementTree.SubElement(suite, "testcase", classname="melodic_check", name="MoveIt 1.0 headers")
        ElementTree.SubElement(case, outcome[0], message=outcome[1])
        failures += outcome[0] == "failure"
    suite.set("tests", str(len(results) + (1 if outcome else 0)))
    suite.set("failures", str(failures))
    suite.set("errors", "0")
    suite.set("skipped", "1" if outcome and outcome[0] == "skipped" else "0")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    ElementTree.ElementTree(suite).write(path, encoding="utf-8", xml_declaration=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--compile-commands", help="compile_commands.json of the build")
    parser.add_argument("--package", help="the package's source folder: only its sources are compiled")
    parser.add_argument("--moveit-include", action="append", default=[],
                        help="an include folder of the build's MoveIt, to be replaced")
    parser.add_argument("--tree", action="append", default=[], metavar="VERSION=FOLDER[:FOLDER...]",
                        help="a MoveIt version and the include folders that replace MoveIt's")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--junit", help="JUnit file of the results")
    parser.add_argument("--cache", help="folder of the keys of clean compiles (none: every compile runs)")
    parser.add_argument("--changed-since", metavar="REV", help="only the sources a change since REV touches")
    parser.add_argument("--repo", help="the repository, for --changed-since")
    parser.add_argument("--skipped", metavar="REASON", help="compile nothing: record a skipped case for REASON")
    parser.add_argument("--failed", metavar="REASON", help="compile nothing: record a failed case for REASON")
    options = parser.parse_args(argv)

    def fail(reason):
        print("MoveIt 1.0 compile check: " + reason)
        if options.junit:
            write_junit(options.junit, [], ("failure", reason))
        return 1

    if options.skipped or options.failed:
        if options.junit:
            write_junit(options.junit, [], ("skipped", options.skipped) if options.skipped else
                        ("failure", options.failed))
        return 0 if options.skipped else 1

    versions = []
    for tree in options.tree:
        version, folders = tree.split("=", 1)
        versions.append((version, [os.path.abspath(folder) for folder in folders.split(":")]))
    try:
        with open(options.compile_commands) as f:
            entries = json.load(f)
    except (OSError, ValueError) as e:
        return fail("cannot read the compile commands: %s" % e)
    try:
        todo, unaffected = checks(entries, options.package, options.moveit_include, versions)
    except CheckError as e:
        return fail(str(e))

    every = todo
    notes = []
    if options.changed_since:
        change = Change(options.repo, options.changed_since)
        todo = [c for c in todo if change.touches(c.source, c.depends)]
        if change.everything:
            notes.append("all: %s" % change.everything)
        else:
            notes.append("%d unchanged since %s's merge base %s" % (len(every) - len(todo), options.changed_since,
                                                                    change.base[:10]))
    keys = {}
    if options.cache:
        hashes = Hashes()
        trees = {version: hashes.of_files(tree_files(folders)) for version, folders in versions}
        keys = {(c.version, c.name): cache_key(c, trees, hashes) for c in todo}
        fresh = [c for c in todo if not (keys[c.version, c.name] and
                                         os.path.exists(os.path.join(options.cache, keys[c.version, c.name])))]
        if len(fresh) < len(todo):
            notes.append("%d unchanged since their last clean compile" % (len(todo) - len(fresh)))
        todo = fresh
        os.makedirs(options.cache, exist_ok=True)

    start = time.monotonic()
    print("melodic check: %d compiles, %d to run on %d jobs%s" % (
        len(every), len(todo), options.jobs, " (%s)" % "; ".join(notes) if notes else ""), flush=True)
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        runs = [pool.submit(compile_one, check) for check in todo]
        for done, run in enumerate(as_completed(runs), 1):
            check, status, _, seconds = run.result()
            print("melodic check [%d/%d] MoveIt %s: %s: %s (%.1f s)" % (
                done, len(todo), check.version, check.name, "failed" if status else "ok", seconds), flush=True)
            if status == 0 and keys.get((check.version, check.name)):
                open(os.path.join(options.cache, keys[check.version, check.name]), "w").close()
        results = [run.result() for run in runs]
    wall = time.monotonic() - start

    failed = [r for r in results if r[1] != 0]
    for (version, name, *_), _, output, _ in failed:
        print("MoveIt %s: %s: failed" % (version, name))
        lines = output.rstrip("\n").splitlines()
        for line in lines[:FAILURE_LINES]:
            print("    " + line)
        if len(lines) > FAILURE_LINES:
            print("    ... (%d more lines)" % (len(lines) - FAILURE_LINES))
    for version, _ in versions:
        mine = [r for r in results if r[0].version == version]
        bad = [r[0].name for r in mine if r[1] != 0]
        verdict = "failed: " + ", ".join(bad) if bad else "no error, no warning"
        left = len([c for c in every if c.version == version]) - len(mine)
        print("MoveIt %s: %d sources%s, %s" % (version, len(mine), ", %d unchanged" % left if left else "", verdict))
    print("melodic check: %d compiles in %.1f s on %d jobs; %d other sources include no MoveIt header"
          % (len(results), wall, options.jobs, unaffected))
    if options.junit:
        write_junit(options.junit, results)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
