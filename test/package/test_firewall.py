# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""config/nftables/cellwork.nft loaded on a cell host in a network namespace of
its own, a real ROS master behind it, and peers in a second namespace at an
address of the cell's and at a stranger's: the first reaches the master, the
second's connection is dropped."""
import os
import re
import shutil
import subprocess
import uuid

import pytest

from harness import wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(REPO, "config", "nftables", "cellwork.nft")
ROS_PYTHON = "/usr/bin/python3"
HOST, CELL_PEER, STRANGER = "192.0.2.1", "192.0.2.10", "192.0.2.99"
PORT = 11311


def missing():
    if os.geteuid() != 0:
        return "needs root (network namespaces and nft)"
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/install_deps.sh installs it)" % tool
    return None


pytestmark = pytest.mark.skipif(missing() is not None, reason=missing() or "")

# Asks the master at HOST for its pid from the source address given; prints
# "pid N", or the error (a dropped connection times out).
CLIENT = """
import http.client, sys, xmlrpc.client
class T(xmlrpc.client.Transport):
    def make_connection(self, host):
        return http.client.HTTPConnection(host, timeout=float(sys.argv[3]), source_address=(sys.argv[2], 0))
try:
    print("pid", xmlrpc.client.ServerProxy(sys.argv[1], transport=T()).getPid("/cellwork_test")[2])
except Exception as e:
    print(type(e).__name__)
"""


def sh(*argv):
    out = subprocess.run(argv, capture_output=True, text=True)
    assert out.returncode == 0, "%s: %s" % (" ".join(argv), out.stderr)
    return out.stdout


@pytest.fixture
def namespaces():
    """(cell host namespace, peer namespace), joined by a veth pair; the peer has both addresses."""
    tag = uuid.uuid4().hex[:6]
    host, peer = "cw-host-" + tag, "cw-peer-" + tag
    made = []
    try:
        for ns in (host, peer):
            try:
                sh("ip", "netns", "add", ns)
            except AssertionError as e:
                pytest.skip("network namespaces unavailable here: %s" % e)
            made.append(ns)
        sh("ip", "link", "add", "cwh" + tag, "netns", host, "type", "veth", "peer", "cwp" + tag, "netns", peer)
        for ns, link, addresses in ((host, "cwh" + tag, [HOST]), (peer, "cwp" + tag, [CELL_PEER, STRANGER])):
            for address in addresses:
                sh("ip", "-n", ns, "addr", "add", address + "/24", "dev", link)
            sh("ip", "-n", ns, "link", "set", link, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        yield host, peer
    finally:
        for ns in made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.fixture
def master_behind_the_rules(namespaces, tmp_path):
    host, peer = namespaces
    rules = open(RULES).read()
    assert re.search(r"^define cell_hosts = \{.*\}$", rules, re.M)
    rules = re.sub(r"^define cell_hosts = \{.*\}$", "define cell_hosts = { %s }" % CELL_PEER, rules, flags=re.M)
    (tmp_path / "cellwork.nft").write_text(rules)
    sh("ip", "netns", "exec", host, "nft", "-f", str(tmp_path / "cellwork.nft"))
    env = dict(os.environ, ROS_HOME=str(tmp_path), ROS_IP=HOST, ROS_MASTER_URI="http://%s:%d" % (HOST, PORT))
    master = subprocess.Popen(["ip", "netns", "exec", host, ROS_PYTHON, "/usr/bin/rosmaster", "--core", "-p", str(PORT)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield peer, master
    finally:
        master.kill()
        master.wait()


def ask(peer, source, timeout):
    return sh("ip", "netns", "exec", peer, ROS_PYTHON, "-c", CLIENT, "http://%s:%d" % (HOST, PORT), source,
              str(timeout)).strip()


def test_only_the_cells_hosts_reach_the_master(master_behind_the_rules):
    peer, master = master_behind_the_rules
    # The cell's host: answered once the master is up.
    def answered():
        assert master.poll() is None, "rosmaster exited with %s" % master.returncode
        return ask(peer, CELL_PEER, 2) == "pid %d" % master.pid
    wait_until(answered, 30, "the master to answer the cell's host")
    # A stranger on the same link: no answer at all, not even a refusal.
    assert ask(peer, STRANGER, 3) in ("timeout", "TimeoutError")
