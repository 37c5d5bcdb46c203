#!/bin/bash
# After the suite, in the guest: the binder driver's own account (debugfs)
# and its log. Every process of the suite has ended, so no process may
# still hold a buffer, a reference or a node on a device; and the log may
# carry no "not found" line (a command for a notice or node the driver did
# not have) and no ioctl that returned -11 (a read that found nothing). A
# reply whose caller had ended ("reply target not found") is left out: tests
# that kill or give up a caller in the middle of its call make one.
#   tools/kernel/driver-check.sh     exit 0 when both are clean
set -uo pipefail
debug=/sys/kernel/debug
if [ ! -d "$debug/binder" ]; then
  mount -t debugfs none "$debug" 2>/dev/null
fi
state=$debug/binder/state
status=0
if [ ! -r "$state" ]; then
  echo "driver check: $state cannot be read" >&2
  exit 1
fi
# Processes that end are taken off the driver's list by a deferred work item.
held=""
for _ in $(seq 1 50); do
  # Per process of the driver's account: its allocated buffers, references
  # and nodes.
  held=$(awk '
    /^proc [0-9]+/ { pid = $2; next }
    /^context / { next }
    pid != "" && /^  *buffer / { b[pid]++ }
    pid != "" && /^  *ref / { r[pid]++ }
    pid != "" && /^  *node / { n[pid]++ }
    END {
      for (p in b) seen[p] = 1
      for (p in r) seen[p] = 1
      for (p in n) seen[p] = 1
      for (p in seen) printf "pid %s (%s): %d buffers, %d references, %d nodes\n", p, "", b[p], r[p], n[p]
    }' "$state")
  [ -z "$held" ] && break
  sleep 0.2
done
procs=$(grep -c '^proc ' "$state")
if [ -n "$held" ]; then
  echo "driver check: processes hold what they should not after the suite:" >&2
  while read -r line; do
    pid=$(echo "$line" | awk '{print $2}')
    echo "  ${line/()/($(cat /proc/"$pid"/comm 2>/dev/null || echo gone))}" >&2
  done <<<"$held"
  status=1
fi
log=$(dmesg 2>/dev/null | grep -E 'binder.*(not found|returned -11)' | grep -v 'reply target not found')
notfound=$(printf '%s' "$log" | grep -c 'not found')
again=$(printf '%s' "$log" | grep -c 'returned -11')
if [ -n "$log" ]; then
  echo "driver check: the kernel log has binder lines it should not:" >&2
  # The first few of each kind.
  printf '%s\n' "$log" | grep 'not found' | head -n 10 >&2
  printf '%s\n' "$log" | grep 'returned -11' | head -n 10 >&2
  status=1
fi
echo "driver check: $procs processes left on the driver, holding ${held:+something}${held:-nothing}; kernel log: $notfound \"not found\", $again \"-11\" lines"
exit $status
