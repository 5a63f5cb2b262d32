# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The benchmarks' way of running themselves again in a platform's workspace:
the simulated cell's build in .build/ws, or the MoveIt build in .build/ws_moveit
with MoveIt's setup file (found as the MoveIt lane finds it) sourced first."""
import os
import subprocess

import platforms
from harness import REPO

WORKSPACES = {platforms.SIM: ".build/ws", platforms.MOVEIT: ".build/ws_moveit"}


def moveit_setup():
    found = subprocess.run(["bash", os.path.join(REPO, "scripts", "moveit_setup.sh")], capture_output=True, text=True)
    return found.stdout.strip(), found.returncode == 0


def sourced(name, program):
    """(argv prefix, environment, label) that run a command in platform `name`'s
    workspace, or (None, None, why not) when it is not built there (`program`,
    a binary of the package, tells) or MoveIt is missing."""
    devel = os.path.join(REPO, WORKSPACES[name], "devel")
    if not os.path.exists(os.path.join(devel, "lib", "cellwork", program)):
        return None, None, "%s is not built" % WORKSPACES[name]
    sources = []
    label = "simulated cell"
    if name == platforms.MOVEIT:
        setup, found = moveit_setup()
        if not found:
            return None, None, setup
        sources.append(setup)
        label = "MoveIt (%s)" % setup
    sources.append(os.path.join(devel, "setup.bash"))
    script = "set +u; " + "; ".join('source "%s"' % s for s in sources) + '; exec "$@"'
    env = dict(os.environ, CELLWORK_PLATFORM=name, CELLWORK_DEVEL=devel)
    return ["bash", "-c", script, "bash"], env, label


def measure_each(names, measure_one):
    """{name: figures} of measure_one(name) -> (figures, label) for each name
    that can be measured; says which is measured where, or why not."""
    results = {}
    for name in names:
        figures, label = measure_one(name)
        if figures is None:
            print("%s: not measured: %s" % (name, label), flush=True)
            continue
        print("%s: %s" % (name, label), flush=True)
        results[name] = figures
    return results
