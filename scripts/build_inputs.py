# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""What a build's compile reads, and what a change since a revision touches:
the shared ground of the analyses that skip the sources they have seen clean
with the same inputs (scripts/clang_tidy.py, scripts/melodic_check.py)."""

import hashlib
import os
import re
import subprocess

# A change to one of these can change every source's flags or generated headers.
EVERYTHING = re.compile(r"(^|/)(\.clang-tidy|CMakeLists\.txt|package\.xml)$|^(msg|srv|action)/")


def dependencies(directory, output):
    """The files the build's dependency file of an object lists, or None without one."""
    if not output:
        return None
    try:
        with open(os.path.join(directory, output + ".d")) as f:
            listed = f.read().replace("\\\n", " ").split()
    except OSError:
        return None
    return [os.path.realpath(os.path.join(directory, path)) for path in listed if not path.endswith(":")]


class Hashes:
    """Content hashes of files, each file read once."""

    def __init__(self):
        self.known = {}

    def of(self, path):
        if path not in self.known:
            digest = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 16), b""):
                        digest.update(block)
            except OSError:
                digest.update(b"missing")
            self.known[path] = digest.hexdigest()
        return self.known[path]

    def of_files(self, paths):
        """One hash of the named files' paths and contents."""
        digest = hashlib.sha256()
        for path in sorted(paths):
            digest.update(("%s %s\n" % (path, self.of(path))).encode())
        return digest.hexdigest()


def git(repo, *args):
    return subprocess.run(["git", "-C", repo] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          universal_newlines=True)


def changed_files(repo, rev):
    """(the repository's files changed since the merge base of HEAD and rev, that base),
    or (None, why) when there is none."""
    for candidate in (rev, "origin/" + rev):
        base = git(repo, "merge-base", "HEAD", candidate)
        if base.returncode == 0:
            break
    else:
        return None, "no merge base of HEAD and %s" % rev
    base = base.stdout.strip()
    diff = git(repo, "diff", "--name-only", "-z", base)
    untracked = git(repo, "ls-files", "-z", "--others", "--exclude-standard")
    if diff.returncode != 0 or untracked.returncode != 0:
        return None, "git cannot compare with %s" % base[:10]
    names = [n for n in (diff.stdout + untracked.stdout).split("\0") if n]
    return names, base


class Change:
    """The files a change since a revision touches, as real paths; or all of them."""

    def __init__(self, repo, rev):
        self.everything = None
        self.paths = set()
        names, self.base = changed_files(repo, rev)
        if names is None:
            self.everything = self.base
            return
        wide = [n for n in names if EVERYTHING.search(n)]
        if wide:
            self.everything = "%s changed since %s's merge base %s" % (wide[0], rev, self.base[:10])
        self.paths = {os.path.realpath(os.path.join(repo, n)) for n in names}

    def touches(self, source, depends):
        """Whether the change touches a source that reads depends (None: not known)."""
        return (self.everything is not None or depends is None or os.path.realpath(source) in self.paths
                or bool(set(depends) & self.paths))
