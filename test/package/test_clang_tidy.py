# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""scripts/clang_tidy.sh fails on a finding of the repository's checks and passes a clean source."""
import json
import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "scripts", "clang_tidy.sh")

# (case, source, the check expected to report it; None: clean)
CASES = [
    ("narrowing", "int whole(double d) { int i = 0; i += d; return i; }\n", "bugprone-narrowing-conversions"),
    ("throwing-destructor",
     "#include <stdexcept>\nstruct S { ~S() noexcept(false) {} void f(); };\n"
     "struct T { ~T() { throw std::runtime_error(\"x\"); } };\n", "bugprone-exception-escape"),
    ("copy-in-loop", "#include <string>\n#include <vector>\n"
     "unsigned long total(const std::vector<std::string>& v) { unsigned long n = 0;\n"
     "  for (const std::string s : v) n += s.size(); return n; }\n", "performance-for-range-copy"),
    ("clean", "int twice(int i) { return 2 * i; }\n", None),
]


@pytest.mark.skipif(shutil.which("clang-tidy") is None, reason="clang-tidy is not installed")
@pytest.mark.parametrize("case,source,check", CASES, ids=[c[0] for c in CASES])
def test_a_finding_fails_the_run(tmp_path, case, source, check):
    path = tmp_path / ("%s.cpp" % case)
    path.write_text(source)
    (tmp_path / "compile_commands.json").write_text(json.dumps([
        {"directory": str(tmp_path), "command": "c++ -std=c++14 -c %s" % path, "file": str(path)}]))
    out = subprocess.run(["bash", SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=120)
    if check is None:
        assert out.returncode == 0, out.stdout + out.stderr
        assert out.stdout.strip().endswith("clang-tidy: no findings in 1 sources")
    else:
        assert out.returncode == 1, out.stdout + out.stderr
        assert "[%s" % check in out.stdout, out.stdout


def write_build(tmp_path, header):
    """A build of one source that includes real.h, with the dependency file a build leaves."""
    (tmp_path / "real.h").write_text(header)
    source = tmp_path / "whole.cpp"
    source.write_text('#include "real.h"\nint whole(Real d) { int i = 0; i += d; return i; }\n')
    (tmp_path / "whole.cpp.o.d").write_text("whole.cpp.o: %s \\\n %s\n" % (source, tmp_path / "real.h"))
    (tmp_path / "compile_commands.json").write_text(json.dumps([
        {"directory": str(tmp_path), "file": str(source),
         "command": "c++ -std=c++14 -o whole.cpp.o -c %s" % source}]))


def tidy(tmp_path):
    return subprocess.run(["bash", SCRIPT, str(tmp_path)], capture_output=True, text=True, timeout=120)


# (case, real.h of the first run, of the second, last line of the second run)
RERUNS = [
    ("unchanged and clean: not analysed again", "typedef int Real;\n", "typedef int Real;\n",
     "clang-tidy: no findings in 0 sources analysed, 1 unchanged"),
    ("an included header changed: analysed again", "typedef int Real;\n", "typedef double Real;\n",
     "clang-tidy: 1 finding(s) in 1 sources"),
    ("a finding: shown again", "typedef double Real;\n", "typedef double Real;\n",
     "clang-tidy: 1 finding(s) in 1 sources"),
]


@pytest.mark.skipif(shutil.which("clang-tidy") is None, reason="clang-tidy is not installed")
@pytest.mark.parametrize("case,first,second,last", RERUNS, ids=[c[0] for c in RERUNS])
def test_a_rerun_analyses_what_changed_and_what_had_findings(tmp_path, case, first, second, last):
    write_build(tmp_path, first)
    tidy(tmp_path)
    (tmp_path / "real.h").write_text(second)
    out = tidy(tmp_path)
    assert out.stdout.strip().splitlines()[-1] == last, out.stdout + out.stderr
    assert out.returncode == (1 if "finding(s)" in last else 0)
