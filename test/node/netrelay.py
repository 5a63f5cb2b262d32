#!/usr/bin/env python3
# Copyright (c) 2026, cellwork developers. SPDX-License-Identifier: BSD-3-Clause (see LICENSE).
"""The link between two test hosts (twohost.py): two TAP devices, whose
Ethernet frames this process passes from one to the other, late, lost or not
at all as it is told. This kernel has no netem; a TAP device needs no
offloads turned off, so every frame arrives here whole and leaves as it came.

Each direction is a queue: a frame leaves `delay` s after it came, give or
take up to `jitter` s (uniform), but never before the frame ahead of it, so
jitter does not reorder (as a serial link does); a frame is lost with
probability `loss`, each direction on its own; a partition drops every frame,
also those on their way. Prints "ready" once both devices exist (twohost.py
then moves them into the hosts' namespaces) and takes one JSON command a line
on stdin, answering each with a line that starts with "ok":
  {"cmd": "set", "delay": S, "jitter": S, "loss": P}
  {"cmd": "partition", "on": true|false}
  {"cmd": "stats"}   answers "ok FORWARDED DROPPED" (frames, both directions)
It ends when stdin closes.
Usage: netrelay.py TAP_A TAP_B SEED
"""
import collections
import fcntl
import json
import os
import random
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


class Link:
    def __init__(self, seed):
        self.delay = self.jitter = self.loss = 0.0
        self.partitioned = False
        self.random = random.Random(seed)
        self.forwarded = self.dropped = 0

    def command(self, line):
        command = json.loads(line)
        if command["cmd"] == "set":
            self.delay, self.jitter, self.loss = (float(command[k]) for k in ("delay", "jitter", "loss"))
        elif command["cmd"] == "partition":
            self.partitioned = bool(command["on"])
        elif command["cmd"] == "stats":
            return "ok %d %d" % (self.forwarded, self.dropped)
        else:
            raise ValueError(command["cmd"])
        return "ok"

    def due(self, now, last):
        """When a frame that came at `now` leaves, after the one that leaves at `last`; None: lost."""
        if self.partitioned or (self.loss > 0.0 and self.random.random() < self.loss):
            self.dropped += 1
            return None
        late = self.delay + (self.random.uniform(-self.jitter, self.jitter) if self.jitter > 0.0 else 0.0)
        return max(now + max(late, 0.0), last)


def main():
    link = Link(int(sys.argv[3]))
    taps = [open_tap(sys.argv[1]), open_tap(sys.argv[2])]
    # queues[i]: (due, frame) of the frames that came from taps[i], in order.
    queues = [collections.deque(), collections.deque()]
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    commands = sys.stdin.fileno()
    pending = b""
    while True:
        now = time.monotonic()
        heads = [q[0][0] for q in queues if q]
        timeout = max(0.0, min(heads) - now) if heads else 1.0
        readable, _, _ = select.select(taps + [commands], [], [], timeout)
        now = time.monotonic()
        if commands in readable:
            data = os.read(commands, 4096)
            if not data:
                return 0
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                answer = link.command(line.decode())
                if link.partitioned:
                    link.dropped += sum(len(q) for q in queues)
                    for q in queues:
                        q.clear()
                sys.stdout.write(answer + "\n")
                sys.stdout.flush()
        for side, fd in enumerate(taps):
            if fd not in readable:
                continue
            while True:
                try:
                    frame = os.read(fd, 65536)
                except BlockingIOError:
                    break
                queue = queues[side]
                due = link.due(now, queue[-1][0] if queue else 0.0)
                if due is not None:
                    queue.append((due, frame))
        now = time.monotonic()
        for side, queue in enumerate(queues):
            while queue and queue[0][0] <= now:
                _, frame = queue.popleft()
                try:
                    os.write(taps[1 - side], frame)
                    link.forwarded += 1
                except OSError:
                    # The far device is down or full: the frame is lost, as on a wire.
                    link.dropped += 1


if __name__ == "__main__":
    sys.exit(main())
