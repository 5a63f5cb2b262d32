#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""Load of the cycling programs against live transforms of all seven links.

Each program runs beside its own master while the test peer publishes the
seven links at 50 Hz (--tf-rate) and a recorder takes in its /diagnostics.
After the first complete cycle, the script measures for the given time: the
program's CPU share of one core (utime + stime from /proc/<pid>/stat over
wall time), its CPU time per cycle (cycles counted from its log lines), the
share of its main thread alone (the loop; the other threads take in /tf and
serve roscpp), of its health-status thread ("diagnostics", one status a
second) and its peak resident memory (VmHWM from /proc/<pid>/status).
Targets: under 1 % of a core and under 30 MB; the health status under 0.1 %.
The status thread's share is near the resolution of /proc's clock ticks, so
a second run publishes statuses at 100 Hz (~diagnostic_period 0.01): its
CPU per status, at one status a second, is the "diag/status %core" figure.

The cost of the fault checks comes from a micro-benchmark of them beside a
master (check_benchmark_test): the age and finiteness check of one lookup,
the cycle's turn at the registration check, and the registration check's
call to the master, in thread CPU; "checks %core" is their sum at the
program's rates (seven lookups and one turn a cycle, one call a second;
target under 0.05 % of a core). The master's side of that call is measured
from rosmaster's CPU over the benchmark's calls, less its idle share: "master
ms/call", and "master %core" for one program at one call a second.

Usage (after scripts/build.sh; run with /usr/bin/python3):
  bench/node_load.py [--seconds 30] [program ...]
programs: link_reporter zone_monitor layout_probe (default: all three)
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "test", "node"))

from harness import Master, Node, Peer, binary  # noqa: E402
from simcell import Recorder  # noqa: E402

# Roughly the arm's start pose, all links in safe positions.
LINKS = {1: (0.0, 0.0, 0.333), 2: (0.0, 0.0, 0.333), 3: (0.22, 0.0, 0.56), 4: (0.28, 0.0, 0.5),
         5: (0.5, 0.0, 0.42), 6: (0.5, 0.0, 0.42), 7: (0.59, 0.0, 0.41)}

# Log text that marks one complete cycle of each program. zone_monitor logs
# only once a flag is set, so link 1 is moved to its unsafe region for it.
PROGRAMS = {
    "link_reporter": (lambda text: text.startswith("panda_link7 Orientation is "), {}),
    "zone_monitor": (lambda text: text == " THE ROBOT HAS REACHED IN AN UNSAFE POSITION ",
                     {1: (0.0, 0.0, 0.0)}),
    "layout_probe": (lambda text: text == " TEST CASE SUCCESSFUL. ROBOT FPE HAS 7 JOINTS ", {}),
}

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(path):
    with open(path) as f:
        # Fields after the command name, which is in parentheses and may hold blanks.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for pid %d" % pid)


DIAGNOSTICS = ("/diagnostics", "diagnostic_msgs/DiagnosticArray")
CHECKS_RE = re.compile(r"^checks: transform ([\d.]+) ns, poll ([\d.]+) ns, master call ([\d.]+) us CPU over (\d+) calls$")


def thread_named(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return "/proc/%d/task/%s/stat" % (pid, tid)
    raise RuntimeError("no thread %r in pid %d" % (name, pid))


def measure(program, seconds, tf_rate, args=()):
    is_cycle, overrides = PROGRAMS[program]
    master = Master()
    peer = Peer(master, tf_rate)
    node = recorder = None
    try:
        peer.set_links({**LINKS, **overrides})
        node = Node(master, [binary(program)] + list(args))

        def cycles():
            return sum(1 for r in node.records() if is_cycle(r.text))

        node.wait_for(lambda rs: any(is_cycle(r.text) for r in rs), 30, "the first complete cycle")
        recorder = Recorder(master, DIAGNOSTICS)
        pid = node.proc.pid
        # The main thread runs the loop; the others take in /tf and serve roscpp.
        whole, main_thread = "/proc/%d/stat" % pid, "/proc/%d/task/%d/stat" % (pid, pid)
        diag_thread = thread_named(pid, "diagnostics")
        master_stat = "/proc/%d/stat" % master.proc.pid
        cpu0, main0, diag0, wall0, cycles0 = (cpu_seconds(whole), cpu_seconds(main_thread),
                                              cpu_seconds(diag_thread), time.monotonic(), cycles())
        statuses0 = len(recorder.messages(DIAGNOSTICS))
        master0 = cpu_seconds(master_stat)
        time.sleep(seconds)
        cpu1, main1, diag1, wall1, cycles1 = (cpu_seconds(whole), cpu_seconds(main_thread),
                                              cpu_seconds(diag_thread), time.monotonic(), cycles())
        statuses1 = len(recorder.messages(DIAGNOSTICS))
        master1 = cpu_seconds(master_stat)
        hwm = peak_rss_kib(pid)
        status = node.interrupt()
    finally:
        if recorder is not None:
            recorder.stop()
        if node is not None:
            node.kill()
        peer.stop()
        master.stop()

    cpu, wall, n = cpu1 - cpu0, wall1 - wall0, cycles1 - cycles0
    statuses = statuses1 - statuses0
    return {
        "program": program,
        "seconds": wall,
        "cycles": n,
        "rate_hz": n / wall,
        "cpu_share_pct": 100.0 * cpu / wall,
        "main_share_pct": 100.0 * (main1 - main0) / wall,
        "diag_share_pct": 100.0 * (diag1 - diag0) / wall,
        "diag_per_status_s": (diag1 - diag0) / statuses if statuses else float("nan"),
        "cpu_per_cycle_ms": 1000.0 * cpu / n if n else float("nan"),
        "peak_rss_mib": hwm / 1024.0,
        "exit": status,
        "master_share_pct": 100.0 * (master1 - master0) / wall,
    }


def check_costs(calls):
    """The checks' micro-benchmark beside a master of its own, and the master's CPU over its calls."""
    master = Master()
    try:
        stat = "/proc/%d/stat" % master.proc.pid
        # The idle master's share, over a few seconds, to take off its CPU during the calls.
        idle0, wall0 = cpu_seconds(stat), time.monotonic()
        time.sleep(3.0)
        idle_share = (cpu_seconds(stat) - idle0) / (time.monotonic() - wall0)
        bench = Node(master, [binary("check_benchmark_test"), str(calls)])
        cpu0, wall0 = cpu_seconds(stat), time.monotonic()
        code = bench.wait_exit(300)
        master_cpu = cpu_seconds(stat) - cpu0 - idle_share * (time.monotonic() - wall0)
    finally:
        master.stop()
    m = next((m for m in map(CHECKS_RE.match, bench.lines) if m), None)
    if code != 0 or m is None:
        raise RuntimeError("check_benchmark_test failed (%s):\n%s" % (code, bench.output()))
    # The benchmark's other master calls (registration, /rosout) are a handful beside `calls`.
    return {"transform_ns": float(m.group(1)), "poll_ns": float(m.group(2)), "call_us": float(m.group(3)),
            "master_ms_per_call": 1000.0 * max(master_cpu, 0.0) / calls}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("programs", nargs="*", help="programs to measure (default: all three)")
    parser.add_argument("--seconds", type=float, default=30.0, help="measuring time per program")
    parser.add_argument("--tf-rate", type=float, default=50.0, help="Hz at which the seven links are published")
    parser.add_argument("--master-calls", type=int, default=2000, help="registration calls the checks' benchmark makes")
    args = parser.parse_args()
    programs = args.programs or ["link_reporter", "zone_monitor", "layout_probe"]
    unknown = [p for p in programs if p not in PROGRAMS]
    if unknown:
        parser.error("unknown program(s) %s; choose from %s" % (", ".join(unknown), ", ".join(sorted(PROGRAMS))))

    checks = check_costs(args.master_calls)
    print("checks, per call: transform %.0f ns, poll %.0f ns, master call %.0f us (this side), %.3f ms (master's)"
          % (checks["transform_ns"], checks["poll_ns"], checks["call_us"], checks["master_ms_per_call"]))
    print("%-14s %8s %7s %8s %10s %11s %11s %17s %14s %10s %5s %13s %13s %14s"
          % ("program", "time s", "cycles", "rate Hz", "CPU %core", "main %core", "diag %core", "diag/status %core",
             "CPU/cycle ms", "peak MiB", "exit", "checks %core", "master %core", "master/call %core"))
    for program in programs:
        r = measure(program, args.seconds, args.tf_rate)
        fast = measure(program, min(args.seconds, 10.0), args.tf_rate, ["_diagnostic_period:=0.01"])
        checks_share = 100.0 * 1e-9 * (checks["transform_ns"] * 7 * r["rate_hz"] + checks["poll_ns"] * r["rate_hz"]
                                         + checks["call_us"] * 1e3)
        print("%-14s %8.1f %7d %8.2f %10.3f %11.3f %11.3f %17.4f %14.3f %10.1f %5d %13.4f %13.3f %14.4f"
              % (r["program"], r["seconds"], r["cycles"], r["rate_hz"], r["cpu_share_pct"], r["main_share_pct"],
                 r["diag_share_pct"], 100.0 * fast["diag_per_status_s"], r["cpu_per_cycle_ms"], r["peak_rss_mib"],
                 r["exit"], checks_share, r["master_share_pct"], 0.1 * checks["master_ms_per_call"]), flush=True)


if __name__ == "__main__":
    main()
