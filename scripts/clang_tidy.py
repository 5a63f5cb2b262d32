#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Runs clang-tidy on the C++ sources of a build, in parallel, each only once per input.

A source's commands in compile_commands.json that differ only in their output
are analysed once. A source whose inputs are the same as at its last clean
analysis is not analysed again: its key is clang-tidy's version, the
.clang-tidy file, its compile commands and the content of the source and of
every file that the build's dependency files of its objects list (the headers
it includes, the generated message headers among them); a clean analysis
leaves the key in the cache folder, one with findings leaves none, so its
findings show again on every run. A source without a dependency file (not
built) is always analysed.

--changed-since REV analyses only the sources that a change since the merge
base of HEAD and REV (or origin/REV) touches: the committed, uncommitted and
untracked files of the repository, the source itself or a file it includes;
all of them when the change touches .clang-tidy, a CMakeLists.txt,
package.xml or the message, service or action definitions, or when REV is
not found. The sources it leaves out are those the full analysis (without
the option) has seen on REV.

Prints a line per source as it ends, the findings, and a last line with the
count; exits 1 on any finding or failed run. scripts/clang_tidy.sh runs it.
"""

import argparse
import hashlib
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

from build_inputs import Change, Hashes, dependencies

FINDING = re.compile(r"(warning|error): ")
GENERATED = re.compile(r"^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$")


def command_args(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def without_output(args):
    """The arguments but -o and its value: commands that differ only there analyse the same."""
    if "-o" in args:
        i = args.index("-o")
        return args[:i] + args[i + 2:], args[i + 1]
    return args, None


class Source:
    """A source of the build: its distinct compile commands and what they read."""

    def __init__(self, path):
        self.path = path
        self.entries = []
        self.depends = set()
        self.complete = True  # every command has a dependency file

    def add(self, entry):
        args, output = without_output(command_args(entry))
        if any(e["directory"] == entry["directory"] and e["arguments"] == args for e in self.entries):
            return
        self.entries.append({"directory": entry["directory"], "file": entry["file"], "arguments": args})
        listed = dependencies(entry["directory"], output)
        if listed is None:
            self.complete = False
        else:
            self.depends.update(listed)


def sources_of(database):
    """The sources of the compile commands but the system's (gtest's own, under /usr)."""
    with open(database) as f:
        entries = json.load(f)
    sources = {}
    for entry in entries:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if path.startswith("/usr/"):
            continue
        sources.setdefault(path, Source(path)).add(entry)
    return [sources[path] for path in sorted(sources)]


def cache_key(source, tool, hashes):
    """The key of a source's analysis, or None when its inputs are not all known."""
    if not source.complete:
        return None
    digest = hashlib.sha256(tool.encode())
    for entry in source.entries:
        digest.update(json.dumps([entry["directory"], entry["arguments"]]).encode())
    digest.update(hashes.of_files(source.depends | {os.path.realpath(source.path)}).encode())
    return digest.hexdigest()


RUNNING = set()


def analyse(source, database, config):
    start = time.monotonic()
    with subprocess.Popen(["clang-tidy", "-p", database, "--config-file=" + config, "--quiet", source.path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True) as run:
        RUNNING.add(run)
        output = run.communicate()[0]
        RUNNING.discard(run)
    return source, run.returncode, output, time.monotonic() - start


def end_analyses(signum, _frame):
    """Ends the analyses still running with this program."""
    for run in list(RUNNING):
        run.kill()
    os._exit(128 + signum)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build folder, with compile_commands.json")
    parser.add_argument("--repo", required=True, help="the repository, with .clang-tidy")
    parser.add_argument("--cache", help="folder of the keys of clean analyses (default: BUILD/clang_tidy_cache)")
    parser.add_argument("--changed-since", metavar="REV", help="only the sources a change since REV touches")
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)))
    options = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, end_analyses)
    signal.signal(signal.SIGINT, end_analyses)

    database = os.path.join(options.build, "compile_commands.json")
    if not os.path.isfile(database):
        print("clang_tidy: no %s; build with scripts/build.sh first" % database, file=sys.stderr)
        return 1
    config = os.path.join(options.repo, ".clang-tidy")
    cache = options.cache or os.path.join(options.build, "clang_tidy_cache")
    sources = sources_of(database)
    package = os.path.commonpath([s.path for s in sources]) if len(sources) > 1 else ""

    todo, notes = sources, []
    if options.changed_since:
        change = Change(options.repo, options.changed_since)
        todo = [s for s in sources if change.touches(s.path, s.depends if s.complete else None)]
        if change.everything:
            notes.append("all: %s" % change.everything)
        else:
            notes.append("%d unchanged since %s's merge base %s" % (len(sources) - len(todo),
                                                                       options.changed_since, change.base[:10]))
    with open(config, "rb") as f:
        tool = subprocess.run(["clang-tidy", "--version"], stdout=subprocess.PIPE, universal_newlines=True).stdout
        tool += f.read().decode()
    hashes = Hashes()
    keys = {s.path: cache_key(s, tool, hashes) for s in todo}
    fresh = [s for s in todo if not (keys[s.path] and os.path.exists(os.path.join(cache, keys[s.path])))]
    if len(fresh) < len(todo):
        notes.append("%d unchanged since their last clean analysis" % (len(todo) - len(fresh)))
    # The longest analyses first, so that none starts last: by the time of a
    # source's last analysis where known, else (a first run) by its size.
    timings = os.path.join(cache, "seconds.json")
    try:
        with open(timings) as f:
            seconds = json.load(f)
    except (OSError, ValueError):
        seconds = {}
    fresh.sort(key=lambda s: (s.path in seconds, -seconds.get(s.path, os.path.getsize(s.path))))
    print("clang-tidy: %d sources, %d to analyse on %d jobs%s" % (
        len(sources), len(fresh), options.jobs, " (%s)" % "; ".join(notes) if notes else ""), flush=True)

    def name(source):
        return os.path.relpath(source.path, package) if package else source.path

    os.makedirs(cache, exist_ok=True)
    failed = []
    findings = 0
    # One command per distinct set of flags: clang-tidy analyses a source once for each.
    commands = os.path.join(cache, "commands")
    os.makedirs(commands, exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=commands, delete=False) as f:
        json.dump([e for s in sources for e in s.entries], f)
    os.replace(f.name, os.path.join(commands, "compile_commands.json"))
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        runs = [pool.submit(analyse, s, commands, config) for s in fresh]
        for done, run in enumerate(as_completed(runs), 1):
            source, status, output, wall = run.result()
            found = len(FINDING.findall(output))
            print("clang-tidy [%d/%d] %s: %.1f s%s" % (
                done, len(fresh), name(source), wall,
                ", %d finding(s)" % found if found else ", failed (status %d)" % status if status else ""),
                flush=True)
            seconds[source.path] = round(wall, 1)
            if status != 0 or found:
                failed.append((source, output))
                findings += found
            elif keys[source.path]:
                open(os.path.join(cache, keys[source.path]), "w").close()
    with tempfile.NamedTemporaryFile("w", dir=cache, delete=False) as f:
        json.dump(seconds, f)
    os.replace(f.name, timings)
    for source, output in sorted(failed, key=lambda f: f[0].path):
        for line in output.splitlines():
            if not GENERATED.match(line):
                print(line)
    left_out = len(sources) - len(fresh)
    scope = "%d sources" % len(fresh) if not left_out else "%d sources analysed, %d unchanged" % (len(fresh), left_out)
    if failed:
        print("clang-tidy: %d finding(s) in %s" % (findings, scope))
        return 1
    print("clang-tidy: no findings in %s" % scope)
    return 0


if __name__ == "__main__":
    sys.exit(main())
