#!/usr/bin/env python3
"""./run.sh help and --help exit 0 and describe every command that run.sh
takes; a command it does not know exits 2.  check_run_help.py RUN_SH"""
import re
import subprocess
import sys

run_sh = sys.argv[1]
with open(run_sh) as f:
    text = f.read()
# The commands: the labels of the case over the first word.
body = text[text.index('case "$cmd" in'):]
labels = set()
for m in re.finditer(r"^  ([a-z][\w|-]*)\)", body, re.M):
    labels.update(w for w in m.group(1).split("|") if not w.startswith("-"))
failed = []
for word in ("help", "--help"):
    r = subprocess.run([run_sh, word], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        failed.append("./run.sh %s exited %d: %s" % (word, r.returncode, r.stderr))
    for label in sorted(labels):
        if not re.search(r"\./run\.sh (?:\w+ \| )*%s\b" % re.escape(label), r.stdout):
            failed.append("./run.sh %s does not describe %s" % (word, label))
r = subprocess.run([run_sh, "no-such-command"], capture_output=True, text=True, timeout=30)
if r.returncode != 2 or "unknown command no-such-command" not in r.stderr:
    failed.append("an unknown command: exit %d, %r" % (r.returncode, r.stderr))
if failed:
    print("\n".join(failed), file=sys.stderr)
    sys.exit(1)
