#!/bin/sh
# The ioctls per 64-byte round trip on the kernel's binder driver, of the
# library (the caller and the bench service, each process's threads together)
# and of the bare ioctl ping-pong, counted under strace. Run in the guest:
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
ioctls() { cat "$@" 2>/dev/null | grep -c '^[0-9 ]*ioctl(' || true; }

strace -f -qq -e trace=ioctl -o "$OUT/service" "$BENCH" --role service &
SERVICE=$!
# The first caller waits for the service's name; its count is the warm-up.
"$BENCH" --role echo 1
s0=$(ioctls "$OUT/service")
strace -f -qq -e trace=ioctl -o "$OUT/few" "$BENCH" --role echo "$FEW"
s1=$(ioctls "$OUT/service")
strace -f -qq -e trace=ioctl -o "$OUT/many" "$BENCH" --role echo "$CALLS"
s2=$(ioctls "$OUT/service")
kill "$SERVICE" 2>/dev/null || true
c1=$(ioctls "$OUT/few"); c2=$(ioctls "$OUT/many")

strace -ff -qq -e trace=ioctl -o "$OUT/bare-few" "$BENCH" --role bare "$BARE_DEVICE" "$FEW"
strace -ff -qq -e trace=ioctl -o "$OUT/bare-many" "$BENCH" --role bare "$BARE_DEVICE" "$CALLS"
# The caller is the process strace started (the lowest pid), its server the other.
first() { ls "$1".* | sort -t. -k2 -n | head -1; }
last() { ls "$1".* | sort -t. -k2 -n | tail -1; }
b1=$(ioctls "$(first "$OUT/bare-few")"); b2=$(ioctls "$(first "$OUT/bare-many")")
r1=$(ioctls "$(last "$OUT/bare-few")"); r2=$(ioctls "$(last "$OUT/bare-many")")

per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.2f", (b - a) / n }'; }
N=$((CALLS - FEW))
echo "ioctls per 64-byte round trip ($FEW and $CALLS calls):"
echo "  library caller   $(per "$c1" "$c2" "$N")"
echo "  library service  $(per "$((s1 - s0))" "$((s2 - s1))" "$N")"
echo "  bare caller      $(per "$b1" "$b2" "$N")"
echo "  bare server      $(per "$r1" "$r2" "$N")"
rm -rf "$OUT"
