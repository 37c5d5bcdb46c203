#!/usr/bin/env bash
# The arm64 guest's root (guest.sh --arch arm64): Debian's essential packages
# for arm64 with armhf beside them through multiarch, the run-time libraries
# the two cross builds link, and what the suites run with (ctest, python3,
# ps). Built by mmdebstrap from this machine's own Debian sources, which
# needs root and qemu user-mode emulation of both (./run.sh cross sets it up).
#
#   tools/kernel/root.sh DIR          build it into DIR, unless it holds this list's root
#   tools/kernel/root.sh --check DIR  status 0 when DIR holds this list's root
set -euo pipefail

ARM64=(cmake python3 procps p7zip-full android-libutils android-liblog libmicrohttpd12
       libsystemd0 libcpp-httplib0.11 libstdc++6)
ARMHF=(libc6:armhf libstdc++6:armhf libgcc-s1:armhf android-libutils:armhf android-liblog:armhf
       libmicrohttpd12:armhf libsystemd0:armhf libcpp-httplib0.11:armhf)

suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The stamp: the release and the lists, so a changed list builds it again.
stamp=$(echo "$suite ${ARM64[*]} ${ARMHF[*]}" | sha256sum | cut -c1-16)
built() { [ -x "$1/bin/bash" ] && [ "$(cat "$1.stamp" 2>/dev/null)" = "$stamp" ]; }

if [ "${1:-}" = --check ]; then
  built "${2:?usage: root.sh --check DIR}"
  exit
fi
dir=${1:?usage: root.sh DIR | root.sh --check DIR}
mkdir -p "$(dirname "$dir")"
# One builds it at a time; who waited finds it built.
exec 8>"$dir.lock"
flock 8
built "$dir" && exit 0

for q in aarch64 arm; do
  grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$q" 2>/dev/null ||
    { echo "root.sh: no qemu-$q in binfmt_misc (./run.sh cross arm64 and armhf register them)" >&2; exit 1; }
done
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list

rm -rf "$dir.new" "$dir.stamp"
include=$(IFS=,; echo "${ARM64[*]},${ARMHF[*]}")
started=$SECONDS
# It downloads every package: a second try outlasts a mirror's passing failure.
for try in 1 2; do
  mmdebstrap --quiet --variant=essential --architectures=arm64,armhf --include="$include" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$suite" "$dir.new" "$sources" && break
  rm -rf "$dir.new"
  [ "$try" = 2 ] && exit 1
  echo "root.sh: mmdebstrap failed; once more in 10 s" >&2
  sleep 10
done
# Debian's libbacktrace, which libutils needs, looks for 7z.so in the android/
# folder of its own architecture; p7zip-full:armhf cannot be installed beside
# the arm64 one, so armhf's 7z.so is taken out of its package.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root p7zip-full:armhf)
dpkg-deb -x "$tmp"/p7zip-full_*_armhf.deb "$tmp/x"
install -D -m 644 "$tmp/x/usr/lib/p7zip/7z.so" "$dir.new/usr/lib/arm-linux-gnueabihf/android/7z.so"
rm -rf "$dir"
mv "$dir.new" "$dir"
echo "$stamp" >"$dir.stamp"
echo "root.sh: $dir built in $((SECONDS - started)) s, $(du -sh "$dir" | cut -f1)" >&2
