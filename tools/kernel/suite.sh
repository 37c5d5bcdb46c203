#!/bin/bash
# The suites that can tell something on the kernel's binder driver, run by
# ctest inside the guest (./run.sh kernel): the host binder's process-level
# tests and the library's ipc, client, C-interface and end-to-end tests.
# Tests labelled no_driver are left out, each with its reason.
#   tools/kernel/suite.sh BUILD_DIR [ctest arguments]
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: suite.sh BUILD_DIR [ctest arguments]}
shift
labels='^(hostbinder|ipc|client|capi|e2e)$'
junit=$(mktemp /tmp/kernel-suite.XXXXXX.xml)
listing=$(mktemp /tmp/kernel-suite.XXXXXX.json)
trap 'rm -f "$junit" "$listing"' EXIT

ctest --test-dir "$build" --show-only=json-v1 -L "$labels" >"$listing"
started=$SECONDS
status=0
ctest --test-dir "$build" -L "$labels" -LE '^no_driver$' -j "${NIMBREL_GUEST_CPUS:-$(nproc)}" \
  --output-on-failure --output-junit "$junit" "$@" || status=$?
# What the suite left in the driver: its own state and its log.
"$HERE/driver-check.sh" || status=$((status == 0 ? 1 : status))
python3 "$HERE/summary.py" --junit "$junit" --listing "$listing" \
  --reasons "$build/tests/no-driver.tsv" --seconds $((SECONDS - started)) \
  --processors "${NIMBREL_GUEST_CPUS:-$(nproc)}"
exit $status
