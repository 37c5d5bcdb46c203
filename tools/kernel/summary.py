#!/usr/bin/env python3
"""What a run of the suites on the kernel's binder driver showed: how many
tests ran there and how they ended, which were left out and why (the label
no_driver, with each binary's reason), and which skipped themselves and why
(a test that says in its own words that it is about the hub)."""
import argparse
import collections
import json
import os
import sys
import xml.etree.ElementTree as ET


def skip_reason(output):
    # Google Test prints "FILE:LINE: Skipped" and then the test's message.
    lines = (output or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1].strip():
            return lines[i + 1].strip()
    return "skipped without a reason"


def binary_of(test):
    command = test.get("command") or [""]
    return os.path.basename(command[0])


def labels_of(test):
    for prop in test.get("properties", []):
        if prop.get("name") == "LABELS":
            return prop.get("value", [])
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--junit", required=True)
    ap.add_argument("--listing", required=True)
    ap.add_argument("--reasons", required=True)
    ap.add_argument("--seconds", type=int, default=0)
    ap.add_argument("--processors", default="?")
    args = ap.parse_args()

    reasons = {}
    if os.path.exists(args.reasons):
        with open(args.reasons, encoding="utf-8") as f:
            for line in f:
                name, _, why = line.rstrip("\n").partition("\t")
                if name:
                    reasons[name] = why

    left_out = collections.Counter()
    try:
        with open(args.listing, encoding="utf-8") as f:
            for test in json.load(f).get("tests", []):
                if "no_driver" in labels_of(test):
                    left_out[binary_of(test)] += 1
    except (OSError, ValueError):
        pass

    passed, failed, skipped = [], [], collections.defaultdict(list)
    try:
        root = ET.parse(args.junit).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"kernel suite: no results ({e})")
        return 1
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        out = case.findtext("system-out")
        if status == "run":
            passed.append(name)
        elif status in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped[skip_reason(out)].append(name)
        else:
            failed.append(name)

    ran = len(passed) + len(failed)
    print()
    print(f"On the kernel's binder driver: {ran} tests ran, {len(passed)} passed, "
          f"{len(failed)} failed, in {args.seconds} s on {args.processors} emulated processors.")
    for name in failed:
        print(f"  failed: {name}")
    if skipped:
        count = sum(len(v) for v in skipped.values())
        print(f"Skipped by the tests themselves: {count}")
        for why, names in sorted(skipped.items()):
            print(f"  {len(names)} ({why}): {', '.join(sorted(names))}")
    if left_out:
        print(f"Left out by the label no_driver: {sum(left_out.values())}")
        for binary, count in sorted(left_out.items()):
            print(f"  {count} in {binary}: {reasons.get(binary, 'no reason given')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
