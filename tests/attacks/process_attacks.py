#!/usr/bin/env python3
"""What a careless or hostile neighbour does to the tools and the library's
processes, measured. Figures for docs/reliability.md:

  tests/attacks/process_attacks.py BIN silent       each tool against a socket that
                                                    accepts and stays silent, and one
                                                    that sends part of a welcome
  tests/attacks/process_attacks.py BIN restart      the hub killed and started again
                                                    while nimbrel-sim runs
  tests/attacks/process_attacks.py BIN unread N     nimbrel-sim whose standard output
                                                    nobody reads, N commands sent
  tests/attacks/process_attacks.py BIN takeover     a second nimbrel-sim started
                                                    while one serves
  tests/attacks/process_attacks.py BIN input        a NUL inside a shell line, and a
                                                    1 MiB address

BIN is the folder of the built programs (build/default/bin), or of an older
build to measure it instead. Each attack starts its own hub on a private
socket and stops everything it started.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from hubwait import wait_for_socket

SERVICE = "halvex.nimbrel"


def tool(bindir, name):
    return os.path.join(bindir, name)


def run(cmd, env, stdin=None, timeout=30):
    """(seconds, exit code or 'hung', stdout, stderr)"""
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(stdin, timeout=timeout)
        code = p.returncode
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        code = "hung"
    return time.monotonic() - start, code, out.decode(errors="replace"), err.decode(errors="replace")


class Hub:
    def __init__(self, bindir, folder):
        self.path = os.path.join(folder, "hub")
        self.bindir = bindir
        self.env = dict(os.environ, HOSTBINDER_SOCKET=self.path)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([tool(self.bindir, "hbinderd"), "--socket", self.path],
                                     stderr=subprocess.DEVNULL)
        wait_for_socket(self.path, "the hub did not start")

    def kill9(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def found(bindir, env):
    _, code, out, _ = run([tool(bindir, "hbinder"), "check", SERVICE], env, timeout=10)
    return out.strip() == f"Service {SERVICE}: found"


def start_sim(bindir, env, args=(), stdout=subprocess.DEVNULL):
    sim = subprocess.Popen([tool(bindir, "nimbrel-sim"), *args], env=env, stdin=subprocess.PIPE,
                           stdout=stdout, stderr=subprocess.PIPE)
    for _ in range(500):
        if sim.poll() is not None or found(bindir, env):
            return sim
        time.sleep(0.02)
    return sim


def silent(bindir):
    cases = [("nimbrelctl load-page", ["nimbrelctl", "load-page", "http://a", "1"]),
             ("hbinder list", ["hbinder", "list"]),
             ("nimbrel-sim", ["nimbrel-sim"]),
             ("C example", ["nimbrel-example-c"])]
    for answer in ("silent", "cut-short welcome"):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "hub")
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            listener.listen(64)
            held = []
            stop = threading.Event()

            def serve():
                listener.settimeout(0.05)
                while not stop.is_set():
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        continue
                    held.append(conn)
                    if answer != "silent":
                        conn.send(b"\x18\x00")  # two bytes of a frame header, then nothing

            t = threading.Thread(target=serve)
            t.start()
            env = dict(os.environ, HOSTBINDER_SOCKET=path)
            for name, cmd in cases:
                took, code, _, err = run([tool(bindir, cmd[0])] + cmd[1:], env, timeout=30)
                lines = [l for l in err.splitlines() if l]
                print(f"{answer}: {name}: exit {code} after {took:.2f} s; standard error: {lines}")
            stop.set()
            t.join()
            for c in held:
                c.close()
            listener.close()


def restart(bindir):
    with tempfile.TemporaryDirectory() as folder:
        hub = Hub(bindir, folder)
        sim = start_sim(bindir, hub.env)
        hub.kill9()
        hub.start()
        start = time.monotonic()
        while not found(bindir, hub.env) and time.monotonic() - start < 20:
            time.sleep(0.01)
        back = time.monotonic() - start
        ok = found(bindir, hub.env)
        _, code, out, _ = run([tool(bindir, "nimbrelctl"), "load-page", "http://after", "1"], hub.env)
        print(f"restart: {SERVICE} " + (f"published again {back:.3f} s after the new hub started"
                                        if ok else "not published in 20 s")
              + f"; nimbrelctl load-page: exit {code}, {out.strip().splitlines()[-1:]}")
        sim.kill()
        sim.wait()
        hub.stop()


def unread(bindir, n):
    with tempfile.TemporaryDirectory() as folder:
        hub = Hub(bindir, folder)
        read_end, write_end = os.pipe()
        sim = start_sim(bindir, hub.env, stdout=write_end)
        os.close(write_end)
        lines = "".join(f"unload-page {i % 100}\n" for i in range(n)).encode()
        took, code, out, _ = run([tool(bindir, "nimbrelctl"), "shell"], hub.env, stdin=lines, timeout=60)
        answered = out.count("unload-page: ")
        # The reader comes back: what did the log keep and say?
        os.set_blocking(read_end, False)
        text = b""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                chunk = os.read(read_end, 1 << 16)
                if chunk:
                    text += chunk
                    deadline = time.monotonic() + 0.5
                    continue
            except BlockingIOError:
                pass
            time.sleep(0.05)
        log = text.decode(errors="replace").splitlines()
        dropped = sum(int(l.split("lines=")[1]) for l in log if l.startswith("info log-dropped"))
        logged = sum(1 for l in log if l.startswith("call UnloadPage"))
        print(f"unread: {n} commands in a shell: exit {code} after {took:.2f} s, {answered} answered; "
              f"the reader then read {logged} call lines and {dropped} counted as dropped")
        sim.kill()
        sim.wait()
        os.close(read_end)
        hub.stop()


def takeover(bindir):
    with tempfile.TemporaryDirectory() as folder:
        hub = Hub(bindir, folder)
        first = start_sim(bindir, hub.env)
        took, code, _, err = run([tool(bindir, "nimbrel-sim")], hub.env, timeout=3)
        print(f"takeover: second nimbrel-sim: exit {code} after {took:.2f} s; standard error: "
              f"{err.strip().splitlines()}")
        print(f"takeover: after it, {SERVICE} " + ("found" if found(bindir, hub.env) else "NOT found")
              + f" while the first (pid {first.pid}) "
              + ("runs" if first.poll() is None else "has ended"))
        first.kill()
        first.wait()
        hub.stop()


def input_attacks(bindir):
    with tempfile.TemporaryDirectory() as folder:
        hub = Hub(bindir, folder)
        logpath = os.path.join(folder, "sim.log")
        with open(logpath, "w") as log:
            sim = start_sim(bindir, hub.env, stdout=log)
        _, code, out, _ = run([tool(bindir, "nimbrelctl"), "shell"], hub.env,
                              stdin=b"load-page http://a\0b 1\n")
        print(f"input: a NUL in a shell line: {out.strip().splitlines()}")
        big = b"load-page http://" + b"a" * (1 << 20) + b" 2\n"
        _, code, out, _ = run([tool(bindir, "nimbrelctl"), "shell"], hub.env, stdin=big)
        print(f"input: a 1 MiB address: {[l for l in out.splitlines() if l.startswith('load-page')]}")
        time.sleep(0.5)
        with open(logpath) as log:
            calls = [l[:60] for l in log if l.startswith("call LoadPage")]
        print(f"input: the service received: {calls}")
        sim.kill()
        sim.wait()
        hub.stop()


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    bindir, attack = sys.argv[1], sys.argv[2]
    if attack == "silent":
        silent(bindir)
    elif attack == "restart":
        restart(bindir)
    elif attack == "unread":
        unread(bindir, int(sys.argv[3]) if len(sys.argv) > 3 else 10000)
    elif attack == "takeover":
        takeover(bindir)
    elif attack == "input":
        input_attacks(bindir)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
