#!/bin/bash
# Inside the arm64 guest (./run.sh kernel --arch arm64): the suites of
# suite.sh for the arm64 build and then for the armhf build, each given the
# other's programs (NIMBREL_OTHER_ABI_BIN), so that its mixed-ABI tests put a
# 32-bit and a 64-bit process on the one driver; then how many tests ran on
# the driver for each ABI.
#   tools/kernel/abis.sh [ctest arguments]
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
log=$(mktemp /tmp/kernel-abis.XXXXXX)
trap 'rm -f "$log"' EXIT

status=0
summary=()
for pair in arm64:armhf armhf:arm64; do
  abi=${pair%%:*} other=${pair#*:}
  echo "=== The $abi build on the driver (the other ABI's programs from build/cross-$other) ==="
  NIMBREL_OTHER_ABI_BIN=$ROOT/build/cross-$other/bin \
    "$HERE/suite.sh" "$ROOT/build/cross-$abi" "$@" 2>&1 | tee "$log"
  code=${PIPESTATUS[0]}
  [ "$code" = 0 ] || status=$code
  line=$(grep -m1 "^On the kernel's binder driver:" "$log" || echo "no summary (status $code)")
  summary+=("  $abi: ${line#On the kernel\'s binder driver: }")
done
echo
echo "On the arm64 kernel's binder driver, per ABI:"
printf '%s\n' "${summary[@]}"
exit $status
