#!/bin/sh
# User instructions per 64-byte round trip on the kernel's binder driver,
# under callgrind in the guest: the library's caller and bench service, and
# the bare ioctl ping-pong's caller and server. Run in the guest:
#   ./run.sh kernel -- bench/count_driver_instructions.sh [BUILD_DIR] [CALLS]
# Each process runs once with CALLS/5 round trips and once with CALLS, and
# the difference over the difference in calls is printed, so start-up falls
# out. The bare ping-pong's caller times its calls (two clock reads each);
# the library's (`--role echo`) does not.
set -eu
BUILD=${1:-build/release}
CALLS=${2:-250}
FEW=$((CALLS / 5))
BENCH=$BUILD/bin/bench_driver
: "${HOSTBINDER_DEVICE:?run it with ./run.sh kernel -- (a context manager on the device)}"
BARE_DEVICE=$(echo "${HOSTBINDER_KERNEL_DEVICES:?no spare device}" | cut -d, -f1)
OUT=$(mktemp -d)
# The instructions callgrind counted in each file given ("summary:" line).
total() { for f in "$@"; do awk '/^summary:/ {print $2}' "$f"; done | awk '{s += $1} END {print s + 0}'; }
# One service under callgrind per count: it is ended once its caller is done
# (valgrind writes its counts when the service ends on SIGTERM).
service_run() {
  valgrind -q --tool=callgrind "--callgrind-out-file=$OUT/service-$1.%p" "$BENCH" --role service &
  pid=$!
  "$BENCH" --role echo 1 >/dev/null
  valgrind -q --tool=callgrind "--callgrind-out-file=$OUT/caller-$1" "$BENCH" --role echo "$1"
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
}
service_run "$FEW"
service_run "$CALLS"
# The bare run forks its server: --trace-children follows it into a file of its own.
for n in "$FEW" "$CALLS"; do
  valgrind -q --tool=callgrind --trace-children=yes "--callgrind-out-file=$OUT/bare-$n.%p" \
    "$BENCH" --role bare "$BARE_DEVICE" "$n"
done
first() { ls "$1".* | sort -t. -k2 -n | head -1; }
last() { ls "$1".* | sort -t. -k2 -n | tail -1; }
N=$((CALLS - FEW))
per() { echo "$1 $2" | awk -v n="$N" '{ printf "%8.0f", ($2 - $1) / n }'; }
echo "user instructions per 64-byte round trip ($FEW and $CALLS calls, under callgrind)"
echo "  library caller   $(per "$(total "$OUT/caller-$FEW")" "$(total "$OUT/caller-$CALLS")")"
echo "  library service  $(per "$(total "$OUT"/service-"$FEW".*)" "$(total "$OUT"/service-"$CALLS".*)")"
echo "  bare caller      $(per "$(total "$(first "$OUT/bare-$FEW")")" "$(total "$(first "$OUT/bare-$CALLS")")")"
echo "  bare server      $(per "$(total "$(last "$OUT/bare-$FEW")")" "$(total "$(last "$OUT/bare-$CALLS")")")"
rm -rf "$OUT"
