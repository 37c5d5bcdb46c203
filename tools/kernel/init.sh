#!/bin/busybox sh
# The guest's init (in the initramfs of guest.sh): loads the modules, mounts
# the host's root read-only with a tmpfs over it, and runs the command's
# inside.sh in a chroot of that root. The kernel command line says where the
# run's folder is (nimbrel.run=DIR) and which binder devices to make
# (nimbrel.devices=a,b,...). With nimbrel.project=DIR (a guest of another
# processor) the root is the guest's own (9p tag guestroot) and of the host's
# only DIR is seen, at its own path, with a tmpfs over it too.
/bin/busybox --install -s /bin
export PATH=/bin

die() {
  echo "NIMBREL-GUEST-FAIL: $*"
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

run=
devices=binder
probe=
project=
for word in $(cat /proc/cmdline); do
  case "$word" in
    nimbrel.run=*) run=${word#nimbrel.run=} ;;
    nimbrel.devices=*) devices=${word#nimbrel.devices=} ;;
    nimbrel.probe=*) probe=1 ;;
    nimbrel.project=*) project=${word#nimbrel.project=} ;;
  esac
done

for m in $(cat /mod/order); do
  [ -f "/mod/$m.ko" ] || continue
  if [ "$m" = binder_linux ]; then
    insmod /mod/binder_linux.ko devices="$devices" || die "insmod binder_linux"
  else
    insmod "/mod/$m.ko" || die "insmod $m"
  fi
done

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 hostroot /host || die "9p mount of the host's root"
mount -t tmpfs -o mode=0755 upper /upper
mkdir -p /upper/u /upper/w
lower=/host
if [ -n "$project" ]; then
  mkdir -p /guest
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000 guestroot /guest || die "9p mount of the guest's root"
  lower=/guest
fi
mount -t overlay -o lowerdir=$lower,upperdir=/upper/u,workdir=/upper/w root /root || die "overlay"
if [ -n "$project" ]; then
  mkdir -p /upper/pu /upper/pw "/root$project"
  mount -t overlay -o "lowerdir=/host$project,upperdir=/upper/pu,workdir=/upper/pw" project "/root$project" ||
    die "overlay of $project"
fi
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
# The driver's own account, for the check after the suite; mounted here,
# since a guest's root of another processor need not have mount(8).
mount -t debugfs debugfs /root/sys/kernel/debug 2>/dev/null || true
mount -t devtmpfs dev /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /root/dev/pts
mount -t tmpfs -o mode=1777 shm /root/dev/shm
ip link set lo up || ifconfig lo 127.0.0.1 up
# As on a set, every process may open the driver's devices.
for d in $(echo "$devices" | tr , ' '); do chmod 0666 "/root/dev/$d" || die "no /dev/$d"; done

if [ -n "$probe" ]; then
  echo "NIMBREL-GUEST-PROBE-OK"
  poweroff -f
fi
[ -n "$run" ] || die "no nimbrel.run= on the kernel command line"
mkdir -p "/root$run"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 run "/root$run" || die "9p mount of the run's folder"

echo "NIMBREL-GUEST-READY"
chroot /root /bin/bash "$run/inside.sh" "$run"
echo "NIMBREL-GUEST-DONE"
sync
poweroff -f
