#!/usr/bin/env python3
"""What a careless or hostile neighbour does to hbinderd, measured.

Each attack starts its own hub on a private socket, attacks it from this
process over real connections, measures, and stops it. Figures for
docs/reliability.md:

  tests/attacks/hub_attacks.py BIN partial N      N connections, each sending all
                                                   but the last byte of a largest
                                                   frame before its greeting
  tests/attacks/hub_attacks.py BIN greeted N      the same after a greeting
  tests/attacks/hub_attacks.py BIN exhaust N      N connections held (greeted) by a
                                                   hub allowed 256 descriptors
  tests/attacks/hub_attacks.py BIN race N         N times, two hubs started at once
                                                   on a stale socket

BIN is the folder of the built programs (build/default/bin); HBINDERD names
another hub binary to measure instead (an older build, say).
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from hubwait import wait_for_socket

MAX_FRAME = 64 + (1 << 20) + (1 << 14) * 4
HELLO_PROCESS, TRANSACTION = 1, 3


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HubUnderTest:
    def __init__(self, bindir, folder, files=None):
        self.bindir = bindir
        self.path = os.path.join(folder, "hub")
        hub = os.environ.get("HBINDERD", os.path.join(bindir, "hbinderd"))
        cmd = [hub, "--socket", self.path]
        if files:
            cmd = ["prlimit", f"--nofile={files}:{files}"] + cmd
        self.log = open(os.path.join(folder, "log"), "w+")
        self.proc = subprocess.Popen(cmd, stderr=self.log)
        wait_for_socket(self.path, "the hub did not come up")

    def good_client(self, timeout=30):
        """Seconds until `hbinder list` is served, and its exit code."""
        start = time.monotonic()
        env = dict(os.environ, HOSTBINDER_SOCKET=self.path)
        try:
            r = subprocess.run([os.path.join(self.bindir, "hbinder"), "list"], env=env,
                               capture_output=True, timeout=timeout)
            return time.monotonic() - start, r.returncode
        except subprocess.TimeoutExpired:
            return None, None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def connect(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    return s


def hello(s):
    s.sendall(struct.pack("=IIII", 16, HELLO_PROCESS, 1, 0))
    s.settimeout(5)
    s.recv(64)  # the welcome, or nothing when refused
    s.settimeout(None)


def partial_frames(bindir, n, greet):
    with tempfile.TemporaryDirectory() as folder:
        hub = HubUnderTest(bindir, folder)
        conns, dropped = [], 0
        body = b"\0" * (MAX_FRAME - 9)
        for _ in range(n):
            s = connect(hub.path)
            try:
                if greet:
                    hello(s)
                s.settimeout(5)
                s.sendall(struct.pack("=II", MAX_FRAME, TRANSACTION) + body)
            except OSError:
                dropped += 1
            conns.append(s)
        time.sleep(1)
        rss = rss_kib(hub.proc.pid)
        served, code = hub.good_client()
        print(f"{n} connections{' after a greeting' if greet else ''}: hub RSS "
              f"{rss / 1024:.0f} MiB, {dropped} refused while sending; "
              f"hbinder list served in {served:.3f} s (exit {code})"
              if served is not None else
              f"{n} connections: hub RSS {rss / 1024:.0f} MiB; hbinder list not served in 30 s")
        for s in conns:
            s.close()
        hub.stop()


def exhaust(bindir, n):
    with tempfile.TemporaryDirectory() as folder:
        hub = HubUnderTest(bindir, folder, files=256)
        conns = []
        for _ in range(n):
            try:
                s = connect(hub.path)
                hello(s)
                conns.append(s)
            except OSError:
                break
        time.sleep(0.5)
        before = cpu_seconds(hub.proc.pid)
        time.sleep(3)
        busy = (cpu_seconds(hub.proc.pid) - before) / 3
        served, code = hub.good_client()
        what = (f"hbinder list answered in {served:.3f} s (exit {code})" if served is not None
                else "hbinder list not answered in 30 s")
        print(f"{len(conns)} held connections, 256 descriptors: hub CPU {busy * 100:.0f} % "
              f"of a core; {what}")
        for s in conns[: len(conns) // 2]:
            s.close()
        time.sleep(0.5)
        served, code = hub.good_client()
        print(f"  half of them closed: hbinder list "
              + (f"answered in {served:.3f} s (exit {code})" if served is not None
                 else "not answered in 30 s"))
        for s in conns:
            s.close()
        hub.stop()


def race(bindir, n):
    both = 0
    hubbin = os.environ.get("HBINDERD", os.path.join(bindir, "hbinderd"))
    for _ in range(n):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "hub")
            stale = socket.socket(socket.AF_UNIX)
            stale.bind(path)
            stale.close()
            logs = [open(os.path.join(folder, f"log{i}"), "w+") for i in range(2)]
            hubs = [subprocess.Popen([hubbin, "--socket", path], stderr=logs[i])
                    for i in range(2)]
            time.sleep(0.5)
            serving = 0
            for i, h in enumerate(hubs):
                logs[i].seek(0)
                if "serving" in logs[i].read() and h.poll() is None:
                    serving += 1
            both += serving == 2
            for h in hubs:
                h.terminate()
                h.wait()
    print(f"{n} races of two hubs on a stale socket: both serving in {both}")


def main():
    bindir, attack, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if attack == "partial":
        partial_frames(bindir, n, greet=False)
    elif attack == "greeted":
        partial_frames(bindir, n, greet=True)
    elif attack == "exhaust":
        exhaust(bindir, n)
    elif attack == "race":
        race(bindir, n)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
