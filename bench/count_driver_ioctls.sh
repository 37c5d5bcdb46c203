#!/bin/sh
# The ioctls (and all system calls) per 64-byte round trip on the kernel's
# binder driver, of the library (the caller and the bench service, each
# process's threads together) and of the bare ioctl ping-pong, counted under
# strace. Run in the guest:
#   ./run.sh kernel -- bench/count_driver_ioctls.sh [BUILD_DIR] [CALLS]
# Each count is taken at CALLS/5 and at CALLS, and the difference over the
# difference in calls is printed, so start-up falls out.
set -eu
BUILD=${1:-build/release}
CALLS=${2:-1000}
FEW=$((CALLS / 5))
BENCH=$BUILD/bin/bench_driver
: "${HOSTBINDER_DEVICE:?run it with ./run.sh kernel -- (a context manager on the device)}"
BARE_DEVICE=$(echo "${HOSTBINDER_KERNEL_DEVICES:?no spare device}" | cut -d, -f1)
OUT=$(mktemp -d)
# "ioctls" and "calls" (all system calls) in the traces given: a call's first
# line (a blocked one goes on in a "resumed" line).
count() { cat "$@" 2>/dev/null | grep -cE "^[0-9 ]*$PATTERN\(" || true; }
both() { PATTERN=ioctl; i=$(count "$@"); PATTERN='[a-z_0-9]+'; echo "$i $(count "$@")"; }

# The service's own pid, to end it (ending strace would leave it serving).
strace -f -qq -o "$OUT/service" sh -c 'echo $$ > "$0"; exec "$1" --role service' "$OUT/pid" "$BENCH" &
TRACER=$!
# The first caller waits for the service's name; its count is the warm-up.
"$BENCH" --role echo 1
s0=$(both "$OUT/service")
strace -f -qq -o "$OUT/few" "$BENCH" --role echo "$FEW"
s1=$(both "$OUT/service")
strace -f -qq -o "$OUT/many" "$BENCH" --role echo "$CALLS"
s2=$(both "$OUT/service")
kill "$(cat "$OUT/pid")" 2>/dev/null || true
wait "$TRACER" 2>/dev/null || true
c1=$(both "$OUT/few"); c2=$(both "$OUT/many")

strace -ff -qq -o "$OUT/bare-few" "$BENCH" --role bare "$BARE_DEVICE" "$FEW"
strace -ff -qq -o "$OUT/bare-many" "$BENCH" --role bare "$BARE_DEVICE" "$CALLS"
# The caller is the process strace started (the lowest pid), its server the other.
first() { ls "$1".* | sort -t. -k2 -n | head -1; }
last() { ls "$1".* | sort -t. -k2 -n | tail -1; }
b1=$(both "$(first "$OUT/bare-few")"); b2=$(both "$(first "$OUT/bare-many")")
r1=$(both "$(last "$OUT/bare-few")"); r2=$(both "$(last "$OUT/bare-many")")

N=$((CALLS - FEW))
# per "A1 B1" "A2 B2": the growth of each of the pair over N calls.
per() {
  echo "$1 $2" | awk -v n="$N" '{ printf "%6.2f %6.2f", ($3 - $1) / n, ($4 - $2) / n }'
}
# The service's counts grew by (s1 - s0) over FEW calls and by (s2 - s1) over CALLS.
sdiff() { echo "$1 $2" | awk '{ print $3 - $1, $4 - $2 }'; }
echo "per 64-byte round trip ($FEW and $CALLS calls):  ioctls  system calls"
echo "  library caller                       $(per "$c1" "$c2")"
echo "  library service                      $(per "$(sdiff "$s0" "$s1")" "$(sdiff "$s1" "$s2")")"
echo "  bare caller                          $(per "$b1" "$b2")"
echo "  bare server                          $(per "$r1" "$r2")"
rm -rf "$OUT"
