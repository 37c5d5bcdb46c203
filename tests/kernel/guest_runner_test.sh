#!/usr/bin/env bash
# The guest runner's promises, each in a guest of its own: the command's exit
# status and its output (both streams) come back; the driver's devices are
# there for every process; the context manager answers, and the reference
# service and its command-line client work through it; a command or a boot
# that overruns its bound ends in a clear failure, not a hang.
#   guest_runner_test.sh GUEST_SH BUILD_BIN
# Each boot takes seconds under emulation, so it runs where ./run.sh kernel
# asks for it (NIMBREL_GUEST_RUNNER_TEST=1); elsewhere it skips (77).
set -uo pipefail
guest=$1
bin=$2
if [ "${NIMBREL_GUEST_RUNNER_TEST:-}" != 1 ]; then
  echo "skipped: boots guests; ./run.sh kernel runs it (NIMBREL_GUEST_RUNNER_TEST=1)"
  exit 77
fi
# The guest of NIMBREL_GUEST_ARCH (./run.sh kernel --arch arm64 runs it with the arm64 build's tools).
qemu=qemu-system-x86_64
[ "${NIMBREL_GUEST_ARCH:-x86-64}" = arm64 ] && qemu=qemu-system-aarch64
command -v "$qemu" >/dev/null || { echo "skipped: no $qemu"; exit 77; }
export NIMBREL_GUEST_CPUS=1 NIMBREL_GUEST_DEVICES=2 NIMBREL_GUEST_MEM=1024
here=$(pwd)

# name | variables | guest.sh arguments | exit status | lines the output must hold (';' between)
cases=(
  "status and both streams||-- sh -c 'echo to-stdout; echo to-stderr >&2; exit 3'|3|to-stdout;to-stderr"
  "devices, folder and environment|NIMBREL_PROBE_VALUE=a\ b|-- sh -c 'stat -c %a /dev/binder /dev/hb0 /dev/hb1; echo \"\$HOSTBINDER_KERNEL_DEVICES\"; pwd; echo \"\$NIMBREL_PROBE_VALUE\"'|0|666;/dev/hb0,/dev/hb1;$here;a b"
  "context manager on /dev/binder||--context-manager -- sh -c 'echo \"\$HOSTBINDER_DEVICE\"; $bin/hbinder list'|0|/dev/binder;Found 0 services:"
  "nimbrel-sim driven by nimbrelctl on the driver||--context-manager -- sh -c '$bin/nimbrel-sim </dev/null >/dev/null & for i in \$(seq 100); do $bin/nimbrelctl status >/dev/null 2>&1 && break; sleep 0.2; done; $bin/nimbrelctl key 13; $bin/hbinder check halvex.nimbrel; kill \$!'|0|key: done;Service halvex.nimbrel: found"
  "command bound|NIMBREL_GUEST_TIMEOUT=3|-- sleep 600|124|guest: the command did not end within 3 s"
  "boot bound|NIMBREL_GUEST_BOOT_TIMEOUT=1|-- true|125|guest.sh: the guest did not come up within 1 s, its last lines:"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name vars args want lines <<<"$c"
  out=$(eval "env $vars '$guest' $args" 2>&1)
  got=$?
  problems=()
  [ "$got" = "$want" ] || problems+=("exit status $got, expected $want")
  IFS=';' read -r -a expected <<<"$lines"
  for line in "${expected[@]}"; do
    grep -qxF -- "$line" <<<"$out" || problems+=("no line \"$line\"")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    failed=1
    echo "FAILED: $name: ${problems[*]}"
    sed 's/^/  | /' <<<"$out"
  fi
done
exit $failed
