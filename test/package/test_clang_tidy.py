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
