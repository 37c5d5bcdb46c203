#!/usr/bin/env python3
"""Where one round trip's instructions and system calls go, in each of the
three processes it crosses: a client making 64-byte ECHO transactions on the
bench service's echo object, the hub, and the bench service, each under
callgrind with system calls counted.

    bench/profile_round_trip.py [BUILD_DIR] [CALLS]   (build/release, 4000)

The three run twice, with CALLS/4 and with CALLS round trips, and every
figure is the difference over the difference in calls, so start-up and
connection costs fall out. Prints instructions and system calls per round
trip for each process, then the functions that take the most instructions
and those that make the system calls. Nothing here is timed: callgrind
counts. (Under valgrind a clock read is a system call, where it is none
outside.)"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/release"
CALLS = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
BIN = os.path.join(BUILD, "bin")
# A row of callgrind_annotate: Ir, sysCount and sysTime, each a count with
# its share or a dot, then the function.
COUNT = r"([\d,]+|\.)\s+(?:\([^)]*\)\s+)?"
ROW = re.compile(r"^\s*" + COUNT * 3 + r"(\S.*)$")


def number(text):
    return 0 if text == "." else int(text.replace(",", ""))


def listing(out):
    """Self cost per function: {name: (instructions, system calls)}, and the totals."""
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", out],
                          capture_output=True, text=True, check=True).stdout
    functions, totals, table = {}, (0, 0), False
    for line in text.splitlines():
        if "file:function" in line:
            table = True
            continue
        m = ROW.match(line)
        if not m:
            continue
        cost = (number(m.group(1)), number(m.group(2)))
        if "PROGRAM TOTALS" in m.group(4):
            totals = cost
        elif table:
            # "file:function [object]": the function, with its arguments.
            name = m.group(4).split(" [")[0]
            name = name.split(":", 1)[1] if ":" in name.split("(")[0] else name
            old = functions.get(name, (0, 0))
            functions[name] = (old[0] + cost[0], old[1] + cost[1])
    return functions, totals


def run(calls, folder):
    env = dict(os.environ, HOSTBINDER_SOCKET=os.path.join(folder, "hub"))
    def vg(who, *argv):
        return ["valgrind", "--tool=callgrind", "--collect-systime=yes",
                f"--callgrind-out-file={folder}/{who}.out", f"--log-file={folder}/{who}.log",
                *argv]
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    hub = subprocess.Popen(vg("hub", f"{BIN}/hbinderd"), **quiet)
    while not os.path.exists(env["HOSTBINDER_SOCKET"]):
        time.sleep(0.1)
    service = subprocess.Popen(vg("service", f"{BIN}/nimbrel_bench", "--role", "service"), **quiet)
    client = [f"{BIN}/nimbrel_bench", "--role", "callgrind-client", "echo"]
    while subprocess.run(client + ["1"], **quiet).returncode != 0:
        time.sleep(0.2)
    subprocess.run(vg("client", *client, str(calls)), check=True, **quiet)
    # Both write their counts as they end on SIGTERM.
    for p in (service, hub):
        p.send_signal(signal.SIGTERM)
        p.wait()
    return {who: listing(f"{folder}/{who}.out") for who in ("client", "hub", "service")}


def main():
    small, large = CALLS // 4, CALLS
    with tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as a, \
            tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as b:
        before, after = run(small, a), run(large, b)
    n = large - small
    for who in ("client", "hub", "service"):
        (t0, s0), (t1, s1) = before[who][1], after[who][1]
        print(f"{who:8} {(t1 - t0) / n:7.0f} instructions {(s1 - s0) / n:5.2f} system calls"
              " per round trip")
    for who in ("client", "hub", "service"):
        f0, f1 = before[who][0], after[who][0]
        diff = {k: ((v[0] - f0.get(k, (0, 0))[0]) / n, (v[1] - f0.get(k, (0, 0))[1]) / n)
                for k, v in f1.items()}
        print(f"\n== {who}: functions by own instructions, per round trip")
        for name, (ir, sc) in sorted(diff.items(), key=lambda kv: -kv[1][0])[:14]:
            print(f"  {ir:7.1f}  {name}")
        print(f"== {who}: where system calls are made, per round trip")
        for name, (ir, sc) in sorted(diff.items(), key=lambda kv: -kv[1][1])[:6]:
            if sc >= 0.01:
                print(f"  {sc:5.2f}  {name}")


if __name__ == "__main__":
    main()
