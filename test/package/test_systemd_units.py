# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""config/systemd's units as systemd reads them, without systemd running: keys it knows
(Debian 12's systemd 252 ignores newer ones with a warning), and the cell's units tied
to the master's. test/node/test_master_faults.py runs their commands."""
import os
import shutil
import subprocess

import pytest

from cycling import PROGRAMS

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNITS = os.path.join(REPO, "config", "systemd")
MASTER = "cellwork-master.service"
BOUND = ["cellwork@.service", "cellwork-cell.service"]


def unit(name):
    """{section: {key: [words of every assignment]}}, as systemd reads a unit: keys may repeat."""
    sections, section = {}, None
    for line in open(os.path.join(UNITS, name)).read().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        section.setdefault(key, []).extend(value.split())
    return sections


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_reads_every_unit_without_a_warning(tmp_path):
    for name in os.listdir(UNITS):
        shutil.copy(os.path.join(UNITS, name), tmp_path)
    # Instances of the template, as `systemctl enable cellwork@zone_monitor` makes them.
    for program in PROGRAMS:
        os.symlink("cellwork@.service", tmp_path / ("cellwork@%s.service" % program))
    names = sorted(n for n in os.listdir(tmp_path) if not n.endswith("@.service"))
    out = subprocess.run(["systemd-analyze", "verify", "--man=no"] + [str(tmp_path / n) for n in names],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stderr == "", out.stderr


@pytest.mark.parametrize("name", BOUND)
def test_the_cells_units_stop_and_start_with_the_masters(name):
    sections = unit(name)
    # BindsTo: stopped when the master stops or fails; WantedBy: started again when it starts again.
    assert MASTER in sections["Unit"].get("BindsTo", [])
    assert MASTER in sections["Unit"].get("After", [])
    assert MASTER in sections["Install"].get("WantedBy", [])


@pytest.mark.parametrize("name", BOUND + [MASTER])
def test_no_unit_gives_up_restarting(name):
    assert unit(name)["Unit"].get("StartLimitIntervalSec") == ["0"]
