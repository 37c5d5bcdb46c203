#!/usr/bin/env bash
# Runs one command on the kernel's binder driver: boots Debian's own kernel in
# a qemu guest (the driver is a module there), with this machine's root shared
# read-only and a tmpfs over it, and runs the command as root in a chroot of
# that root, in the current folder. Its output is streamed; its exit status is
# this script's.
#
#   tools/kernel/guest.sh [--arch ARCH] [--context-manager] [--workdir DIR] -- COMMAND [ARGS]
#
#   --arch ARCH        x86-64 (the default) or arm64. An arm64 guest cannot
#                      run this machine's programs: its root is an arm64
#                      Debian root with armhf libraries beside (tools/kernel/
#                      root.sh, built once into the work folder), and of this
#                      machine it sees the project's folder at its own path,
#                      with a tmpfs over it; the command runs there
#   --context-manager  start `hbinderd --device /dev/binder` first and put the
#                      command on that device (HOSTBINDER_DEVICE=/dev/binder);
#                      the hbinderd of build/default, or of build/cross-arm64
#   --workdir DIR      where the kernel, the initramfs and the runs are kept
#                      (default: build/kernel of the project)
#
# The guest loads the driver with devices binder,hb0,hb1,... and gives the
# command HOSTBINDER_KERNEL_DEVICES=/dev/hb0,/dev/hb1,... (one per test that
# needs a context manager of its own). Variables NIMBREL_*, HOSTBINDER_*,
# GTEST_* and CTEST_* of the caller reach the command.
#
# Chosen from the machine, or set:
#   NIMBREL_GUEST_CPUS          processors (default: this machine's, at most 8;
#                               at most 4 for arm64)
#   NIMBREL_GUEST_MEM           memory in MiB (default: 512 per processor,
#                               at least 2048, at most half of what is free)
#   NIMBREL_GUEST_DEVICES       how many hbN devices (default: 2 per processor)
#   NIMBREL_GUEST_ACCEL         tcg, kvm or auto (default auto: kvm only where
#                               a probe guest booted with it, else tcg)
#   NIMBREL_GUEST_BOOT_TIMEOUT  seconds for the guest to come up (default 180)
#   NIMBREL_GUEST_TIMEOUT       seconds for the command (default 3600)
#   NIMBREL_GUEST_KERNEL        Debian's kernel image package (default: the one
#                               linux-image-amd64, or linux-image-arm64:arm64,
#                               depends on)
#   NIMBREL_GUEST_ARCH          as --arch
#
# Exit status: the command's; 124 when it overran its bound; 125 when the
# guest did not boot or ended without the command's status.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

help() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 0
}
usage() {
  echo "guest.sh: $1 (usage: tools/kernel/guest.sh [--arch x86-64|arm64] [--context-manager] [--workdir DIR] -- COMMAND [ARGS]; --help)" >&2
  exit 2
}

context_manager=0
work=$ROOT/build/kernel
arch=${NIMBREL_GUEST_ARCH:-x86-64}
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage "--arch needs x86-64 or arm64"; arch=$2; shift 2 ;;
    --context-manager) context_manager=1; shift ;;
    --workdir) [ $# -ge 2 ] || usage "--workdir needs a folder"; work=$2; shift 2 ;;
    --help|-h) help ;;
    --) shift; break ;;
    *) usage "unknown option $1" ;;
  esac
done
[ $# -gt 0 ] || usage "no command given after --"

fail() { echo "guest.sh: $*" >&2; exit 125; }

# What differs between the guests: the emulator and its machine, the serial
# console, the kernel's package, the initramfs' busybox and the programs' build.
case "$arch" in
  x86-64|amd64)
    arch=x86-64 debarch=amd64 qemu=qemu-system-x86_64 console=ttyS0
    machine=() bin=$ROOT/build/default/bin
    [ -x /bin/busybox ] || fail "/bin/busybox is missing (package busybox-static)" ;;
  arm64|aarch64)
    # Pointer authentication emulated makes every call three to four times slower.
    arch=arm64 debarch=arm64 qemu=qemu-system-aarch64 console=ttyAMA0
    machine=(-M virt -cpu max,pauth=off) bin=$ROOT/build/cross-arm64/bin
    case "$PWD/" in "$ROOT"/*) ;; *) fail "an arm64 guest sees only the project's folder: run it from there" ;; esac
    command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (./run.sh kernel --arch arm64 installs it)" ;;
  *) usage "--arch is x86-64 or arm64, not $arch" ;;
esac
for tool in "$qemu" cpio gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./run.sh kernel installs it)"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
# Runs at once share the kernel and the initramfs: one prepares them at a time.
exec 9>"$work/.lock"
flock 9

# The modules for virtio, 9p, overlayfs and the driver, in the order they load.
modules=(drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
         drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci fs/netfs/netfs
         fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p fs/overlayfs/overlay
         drivers/android/binder_linux)

# --- The kernel: Debian's image package, unpacked here, never installed.
# The arm64 one is the plain flavour: -cloud-arm64 has neither the driver nor 9p.
meta=linux-image-$debarch
[ "$debarch" = amd64 ] || meta=$meta:$debarch
kernel_pkg=${NIMBREL_GUEST_KERNEL:-}
if [ -z "$kernel_pkg" ]; then
  kernel_pkg=$(apt-cache depends "$meta" 2>/dev/null |
               awk '/Depends: linux-image-[0-9]/{sub(/:[a-z0-9]+$/, "", $2); print $2; exit}')
  [ -n "$kernel_pkg" ] || fail "apt-cache does not know $meta; run apt-get update"
fi
kdir=$work/$kernel_pkg
if [ ! -f "$kdir/.unpacked" ]; then
  echo "guest.sh: fetching $kernel_pkg" >&2
  rm -rf "$kdir" "$work/download"
  mkdir -p "$work/download"
  fetch=("$kernel_pkg")
  # This machine's busybox is an x86 program: the arm64 guest's comes from its package.
  [ "$debarch" = amd64 ] || fetch=("$kernel_pkg:$debarch" "busybox-static:$debarch")
  if ! (cd "$work/download" && apt-get download -qq -o APT::Sandbox::User=root "${fetch[@]}" >&2); then
    fail "apt-get download ${fetch[*]} failed (apt-get update, or set NIMBREL_GUEST_KERNEL)"
  fi
  dpkg-deb -x "$work/download/${kernel_pkg}"_*.deb "$work/download/x"
  # Of the package's few hundred MiB only the image and these modules are kept.
  v=$(ls "$work/download/x/lib/modules" | head -n1)
  mkdir -p "$kdir/boot" "$kdir/lib/modules/$v/kernel"
  cp "$work/download/x/boot/vmlinuz-$v" "$kdir/boot/"
  for m in "${modules[@]}"; do
    for f in "$work/download/x/lib/modules/$v/kernel/$m".ko*; do
      [ -f "$f" ] || continue
      mkdir -p "$kdir/lib/modules/$v/kernel/$(dirname "$m")"
      cp "$f" "$kdir/lib/modules/$v/kernel/$(dirname "$m")/"
    done
  done
  if [ "$debarch" != amd64 ]; then
    dpkg-deb -x "$work/download/"busybox-static_*.deb "$work/download/bb"
    cp "$work/download/bb/bin/busybox" "$kdir/busybox"
  fi
  rm -rf "$work/download"
  touch "$kdir/.unpacked"
fi
version=$(ls "$kdir/lib/modules" | head -n1)
vmlinuz=$kdir/boot/vmlinuz-$version
moddir=$kdir/lib/modules/$version/kernel
[ -f "$vmlinuz" ] || fail "no kernel image in $kdir/boot"
busybox=/bin/busybox
[ "$debarch" = amd64 ] || busybox=$kdir/busybox

# --- The initramfs: busybox, the modules, and an init that mounts the shared
# root and hands over to inside.sh.
initrd=$work/initramfs-$version.cpio.gz
stamp=$(cat "$HERE/init.sh" "$busybox" | sha256sum | cut -c1-16)
if [ ! -f "$initrd" ] || [ "$(cat "$initrd.stamp" 2>/dev/null)" != "$stamp" ]; then
  tree=$(mktemp -d "$work/initramfs.XXXXXX")
  chmod 755 "$tree"
  mkdir -p "$tree"/{bin,dev,proc,sys,mod,host,upper,root}
  cp "$busybox" "$tree/bin/busybox"
  for m in "${modules[@]}"; do
    name=$(basename "$m")
    # A module missing from the package is built into that kernel.
    if [ -f "$moddir/$m.ko" ]; then
      cp "$moddir/$m.ko" "$tree/mod/"
    elif [ -f "$moddir/$m.ko.xz" ]; then
      xz -dc "$moddir/$m.ko.xz" >"$tree/mod/$name.ko"
    fi
    echo "$name" >>"$tree/mod/order"
  done
  [ -f "$tree/mod/binder_linux.ko" ] || fail "$kernel_pkg has no binder_linux module"
  install -m 755 "$HERE/init.sh" "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1 >"$tree.cpio.gz")
  mv "$tree.cpio.gz" "$initrd"
  echo "$stamp" >"$initrd.stamp"
  rm -rf "$tree"
fi

# --- The arm64 guest's root, built once per list of packages (root.sh).
shares=(-virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap")
project_arg=
if [ "$arch" = arm64 ]; then
  rootfs=$work/root-$arch
  if ! "$HERE/root.sh" --check "$rootfs"; then
    echo "guest.sh: building the arm64 root in $rootfs (once; about 300 MB)" >&2
    "$HERE/root.sh" "$rootfs" || fail "the arm64 root could not be built (tools/kernel/root.sh)"
  fi
  shares+=(-virtfs "local,path=$rootfs,mount_tag=guestroot,security_model=none,readonly=on,multidevs=remap")
  project_arg=" nimbrel.project=$ROOT"
  case "$ROOT" in *[[:space:]]*) fail "the project's path has a blank in it" ;; esac
fi

# --- Processors, memory and devices from the machine.
# Past eight emulated processors the guest gains little, and on a loaded
# machine the suite's bounded waits overran with fifteen, never with eight.
# An arm64 guest's suites took 78 s each on two and 54 s on eight, where,
# with the machine's load near 30, a whole suite ran 2.5 times slower and
# bounded waits overran: it takes at most four.
most=8; [ "$arch" = arm64 ] && most=4
cpus=$(nproc); [ "$cpus" -gt "$most" ] && cpus=$most
cpus=${NIMBREL_GUEST_CPUS:-$cpus}
free_mib=$(awk '/MemAvailable/{print int($2/1024)}' /proc/meminfo)
mem=$((cpus * 512)); [ "$mem" -lt 2048 ] && mem=2048
[ "$mem" -gt $((free_mib / 2)) ] && mem=$((free_mib / 2))
mem=${NIMBREL_GUEST_MEM:-$mem}
ndev=${NIMBREL_GUEST_DEVICES:-$((cpus * 2))}
[ "$ndev" -lt 2 ] && ndev=2
devices=binder
for ((i = 0; i < ndev; i++)); do devices+=",hb$i"; done
boot_timeout=${NIMBREL_GUEST_BOOT_TIMEOUT:-180}
cmd_timeout=${NIMBREL_GUEST_TIMEOUT:-3600}

# --- One run: a folder shared writable with the guest for the command, its
# environment and its exit status.
mkdir -p "$work/runs"
run=$(mktemp -d "$work/runs/run.XXXXXX")
# The guest learns the run's folder from the kernel's command line, split at blanks.
case "$run" in *[[:space:]]*) rm -rf "$run"; fail "the work folder's path has a blank in it: give --workdir" ;; esac
qpid=
cleanup() {
  [ -n "$qpid" ] && kill "$qpid" 2>/dev/null && wait "$qpid" 2>/dev/null
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
{
  printf 'cd %q || exit 125\n' "$PWD"
  printf 'export HOSTBINDER_KERNEL_DEVICES=%q\n' "$(echo "${devices#binder,}" | sed 's|hb|/dev/hb|g')"
  printf 'export NIMBREL_GUEST=1 NIMBREL_GUEST_CPUS=%q\n' "$cpus"
  while IFS= read -r var; do
    case "$var" in NIMBREL_GUEST*|HOSTBINDER_KERNEL_DEVICES) continue ;; esac
    printf 'export %s=%q\n' "$var" "${!var}"
  done < <(compgen -e | grep -E '^(NIMBREL_|HOSTBINDER_|GTEST_|CTEST_)' || true)
  printf 'context_manager=%d\n' "$context_manager"
  printf 'hbinderd=%q\n' "$bin/hbinderd"
  printf 'hbinder=%q\n' "$bin/hbinder"
  printf 'timeout_s=%d\n' "$cmd_timeout"
  printf 'command=('; printf '%q ' "$@"; printf ')\n'
} >"$run/env"
cp "$HERE/inside.sh" "$run/inside.sh"

# --- The accelerator: KVM hangs in some machines' guests, so it is used only
# where a probe guest really booted with it (remembered per kernel and host).
accel=${NIMBREL_GUEST_ACCEL:-auto}
qemu_base=("$qemu" "${machine[@]}" -m "$mem" -kernel "$vmlinuz" -initrd "$initrd"
           -display none -monitor none -serial stdio -no-reboot "${shares[@]}")
kvm_args=(-accel kvm -cpu host)
# Another processor than this machine's is only ever emulated.
if [ "$arch" = arm64 ]; then
  [ "$accel" = kvm ] && { echo "guest.sh: an arm64 guest runs under tcg only" >&2; exit 2; }
  accel=tcg
fi
if [ "$accel" = auto ]; then
  accel=tcg
  probe=$work/kvm-probe-$version-$(uname -r)
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    if [ ! -f "$probe" ]; then
      echo "guest.sh: probing whether a KVM guest boots here (at most 30 s, once)" >&2
      if timeout 30 "${qemu_base[@]}" "${kvm_args[@]}" -smp 1 \
           -append "console=$console panic=-1 loglevel=3 nimbrel.probe=1" </dev/null 2>&1 |
         tr -d '\r' | grep -q '^NIMBREL-GUEST-PROBE-OK'; then
        echo kvm >"$probe"
      else
        echo tcg >"$probe"
      fi
    fi
    accel=$(cat "$probe")
  fi
fi
case "$accel" in
  kvm) accel_args=("${kvm_args[@]}") ;;
  tcg) accel_args=(-accel tcg,thread=multi) ;;
  *) echo "guest.sh: NIMBREL_GUEST_ACCEL is tcg, kvm or auto" >&2; exit 2 ;;
esac
flock -u 9
exec 9>&-
echo "guest.sh: $kernel_pkg ($arch), $cpus processors, $mem MiB, $accel, devices $devices" >&2

# --- Boot, stream what the command prints, and hold both bounds.
mkfifo "$run/console"
"${qemu_base[@]}" "${accel_args[@]}" -smp "$cpus" \
  -virtfs "local,path=$run,mount_tag=run,security_model=none" \
  -append "console=$console panic=-1 loglevel=3 nimbrel.run=$run nimbrel.devices=$devices$project_arg" \
  </dev/null >"$run/console" 2>&1 &
qpid=$!

(
  started=$SECONDS
  while kill -0 "$qpid" 2>/dev/null; do
    if [ ! -e "$run/ready" ]; then
      if [ $((SECONDS - started)) -ge "$boot_timeout" ]; then
        echo boot >"$run/overran"; kill "$qpid"; exit 0
      fi
    else
      # The guest holds the command's bound itself; this one is for a guest that hangs.
      [ -n "${ready_at:-}" ] || ready_at=$SECONDS
      if [ $((SECONDS - ready_at)) -ge $((cmd_timeout + 60)) ]; then
        echo command >"$run/overran"; kill "$qpid"; exit 0
      fi
    fi
    sleep 1
  done
) &
watchdog=$!

# Before the guest is ready its lines are kept aside, for a boot that fails;
# then the command's are passed on as they come (read line by line, unbuffered).
up=0
while IFS= read -r line || [ -n "$line" ]; do
  line=${line%$'\r'}
  if [ "$up" = 0 ]; then
    if [[ $line == NIMBREL-GUEST-READY* ]]; then
      up=1
      : >"$run/ready"
    else
      printf '%s\n' "$line" >>"$run/boot.log"
    fi
  elif [[ $line == NIMBREL-GUEST-DONE* ]]; then
    up=2
  elif [ "$up" = 1 ]; then
    printf '%s\n' "$line"
  fi
done <"$run/console"
status=0
wait "$qpid" || status=$?
qpid=
kill "$watchdog" 2>/dev/null || true
wait "$watchdog" 2>/dev/null || true

if [ -f "$run/overran" ]; then
  case "$(cat "$run/overran")" in
    boot) echo "guest.sh: the guest did not come up within $boot_timeout s, its last lines:" >&2
          tail -n 20 "$run/boot.log" >&2 2>/dev/null || true
          exit 125 ;;
    *) echo "guest.sh: the guest did not end within $((cmd_timeout + 60)) s of starting the command" >&2
       exit 124 ;;
  esac
fi
if [ ! -e "$run/ready" ]; then
  echo "guest.sh: the guest stopped before it was ready (qemu status $status), its last lines:" >&2
  tail -n 20 "$run/boot.log" >&2 2>/dev/null || true
  exit 125
fi
if [ ! -f "$run/status" ]; then
  echo "guest.sh: the guest ended without the command's exit status (a kernel fault?)" >&2
  exit 125
fi
exit "$(cat "$run/status")"
