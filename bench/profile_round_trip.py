#!/usr/bin/env python3
"""Where one round trip's instructions and system calls go, in each of the
three processes it crosses: a client making 64-byte ECHO transactions on the
bench service's echo object, the hub, and the bench service, each under
callgrind with system calls counted.

    bench/profile_round_trip.py [BUILD_DIR] [CALLS] [--size BYTES] [--no-lanes]
                                               (build/release, 4000)

With --size the client sends parcels of BYTES with a 64-byte reply
(TAKE_PARCEL), and the profile adds where the payload is copied and zeroed:
each caller of memcpy/memmove and memset, in payload-sized copies (one
memcpy and one memset of BYTES, counted under callgrind the same way), and
the page faults per round trip of each process, counted outside valgrind.
--no-lanes starts the hub with every call through it.

The three run twice, with CALLS/4 and with CALLS round trips, and every
figure is the difference over the difference in calls, so start-up and
connection costs fall out. Prints instructions and system calls per round
trip for each process, then the functions that take the most instructions
and those that make the system calls. Nothing here is timed: callgrind
counts. (Under valgrind a clock read is a system call, where it is none
outside.)"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ARGS = argparse.ArgumentParser(description="one round trip under callgrind")
ARGS.add_argument("build", nargs="?", default="build/release")
ARGS.add_argument("calls", nargs="?", type=int, default=4000)
ARGS.add_argument("--size", type=int, default=0, help="parcel bytes (64 back)")
ARGS.add_argument("--no-lanes", action="store_true", help="every call through the hub")
OPT = ARGS.parse_args()
BUILD, CALLS = OPT.build, OPT.calls
BIN = os.path.join(BUILD, "bin")
WHAT = ["parcel", str(OPT.size)] if OPT.size else ["echo"]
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


CALLER = re.compile(r"^\s*" + COUNT * 3 + r"([<*])\s+(\S.*)$")
COPY = re.compile(r"(memmove|memcpy|mempcpy)")
ZERO = re.compile(r"memset")


def short(name):
    """'file:function (Nx) [object]' -> the function, arguments cut."""
    name = name.split(" [")[0]
    name = name.split(":", 1)[1] if ":" in name.split("(")[0] else name
    name = re.sub(r" \(\d+x\)$", "", name)
    return name.split("(")[0]


def copiers(out):
    """{(kind, caller): instructions} of every call of memcpy/memmove ("copy")
    and memset ("zero"), from callgrind_annotate's caller tree."""
    text = subprocess.run(["callgrind_annotate", "--tree=caller", "--inclusive=no",
                           "--threshold=100", out], capture_output=True, text=True,
                          check=True).stdout
    costs, callers = {}, []
    for line in text.splitlines():
        m = CALLER.match(line)
        if not m:
            callers = [] if not line.strip() else callers
            continue
        ir, mark, name = number(m.group(1)), m.group(4), m.group(5)
        if mark == "<":
            callers.append((short(name), ir))
            continue
        callee = short(name)
        kind = "copy" if COPY.search(callee) else "zero" if ZERO.search(callee) else None
        if kind and "ifunc" not in name and "ld-linux" not in name:
            for caller, cost in callers:
                costs[(kind, caller)] = costs.get((kind, caller), 0) + cost
        callers = []
    return costs


def run(calls, folder, what=None):
    env = dict(os.environ, HOSTBINDER_SOCKET=os.path.join(folder, "hub"))
    def vg(who, *argv):
        return ["valgrind", "--tool=callgrind", "--collect-systime=yes",
                f"--callgrind-out-file={folder}/{who}.out", f"--log-file={folder}/{who}.log",
                *argv]
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if what is not None:
        # One memcpy or memset of the payload per call, with no hub.
        subprocess.run(vg("client", f"{BIN}/nimbrel_bench", "--role", "callgrind-client", what,
                          str(calls), str(OPT.size)), check=True, **quiet)
        return listing(f"{folder}/client.out")[1][0]
    hub = subprocess.Popen(vg("hub", f"{BIN}/hbinderd", *(["--no-lanes"] if OPT.no_lanes else [])),
                           **quiet)
    while not os.path.exists(env["HOSTBINDER_SOCKET"]):
        time.sleep(0.1)
    service = subprocess.Popen(vg("service", f"{BIN}/nimbrel_bench", "--role", "service"), **quiet)
    client = [f"{BIN}/nimbrel_bench", "--role", "callgrind-client", WHAT[0]]
    size = WHAT[1:]
    while subprocess.run(client + ["1"] + size, **quiet).returncode != 0:
        time.sleep(0.2)
    subprocess.run(vg("client", *client, str(calls), *size), check=True, **quiet)
    # Both write their counts as they end on SIGTERM.
    for p in (service, hub):
        p.send_signal(signal.SIGTERM)
        p.wait()
    return {who: listing(f"{folder}/{who}.out") + (copiers(f"{folder}/{who}.out"),)
            for who in ("client", "hub", "service")}


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def faults(calls):
    """Page faults per round trip of each process, natively: the figure
    callgrind cannot give, where a buffer is new memory on every call."""
    with tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as folder:
        env = dict(os.environ, HOSTBINDER_SOCKET=os.path.join(folder, "hub"))
        quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hub = subprocess.Popen([f"{BIN}/hbinderd", *(["--no-lanes"] if OPT.no_lanes else [])],
                               **quiet)
        while not os.path.exists(env["HOSTBINDER_SOCKET"]):
            time.sleep(0.05)
        service = subprocess.Popen([f"{BIN}/nimbrel_bench", "--role", "service"], **quiet)
        client = [f"{BIN}/nimbrel_bench", "--role", "callgrind-client", *WHAT[:1]]
        while subprocess.run(client + ["1"] + WHAT[1:], **quiet).returncode != 0:
            time.sleep(0.1)
        counts = []
        # A first run, so that what the hub and the service keep once is kept.
        for n in (calls // 4, calls // 4, calls):
            at = (minor_faults(hub.pid), minor_faults(service.pid))
            p = subprocess.Popen(client + [str(n)] + WHAT[1:], **quiet)
            _, status, usage = os.wait4(p.pid, 0)
            if status != 0:
                raise SystemExit("the client failed")
            counts.append((usage.ru_minflt, minor_faults(hub.pid) - at[0],
                           minor_faults(service.pid) - at[1]))
        for p in (service, hub):
            p.send_signal(signal.SIGTERM)
            p.wait()
    n = calls - calls // 4
    return {who: (counts[2][i] - counts[1][i]) / n
            for i, who in enumerate(("client", "hub", "service"))}


def main():
    small, large = CALLS // 4, CALLS
    with tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as a, \
            tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as b:
        before, after = run(small, a), run(large, b)
    n = large - small
    print(f"round trips: {'parcels of %d bytes, 64 back' % OPT.size if OPT.size else '64-byte ECHO'}"
          f", {'every call through the hub' if OPT.no_lanes else 'lanes'}")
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
    if not OPT.size:
        return
    unit = {}
    for what in ("memcpy", "memset"):
        with tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as a, \
                tempfile.TemporaryDirectory(prefix="nimbrel-profile-") as b:
            k = max(4, small // 10)
            unit[what] = (run(k * 4, b, what) - run(k, a, what)) / (3 * k)
    print(f"\none memcpy of {OPT.size} bytes: {unit['memcpy']:.0f} instructions; one memset:"
          f" {unit['memset']:.0f}")
    for who in ("client", "hub", "service"):
        c0, c1 = before[who][2], after[who][2]
        rows = {k: (v - c0.get(k, 0)) / n for k, v in c1.items()}
        print(f"== {who}: copies (memcpy/memmove) and zeroing (memset) per round trip,"
              " in payloads")
        for kind in ("copy", "zero"):
            per = unit["memcpy" if kind == "copy" else "memset"]
            total = 0.0
            for (k, caller), ir in sorted(rows.items(), key=lambda kv: -kv[1]):
                if k != kind or ir / per < 0.01:
                    continue
                total += ir / per
                print(f"  {kind} {ir / per:5.2f}  {caller}")
            print(f"  {kind} {total:5.2f}  in all")
    print("\n== page faults per round trip (natively)")
    for who, count in faults(max(400, CALLS // 4)).items():
        print(f"  {who:8} {count:7.1f}")


if __name__ == "__main__":
    main()
