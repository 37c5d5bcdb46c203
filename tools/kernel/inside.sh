#!/bin/bash
# Inside the guest, in the chroot of the host's root: the command of one run
# of guest.sh, with its environment, its bound, and the context manager on
# /dev/binder when asked for. The exit status goes to the run's folder.
run=$1
status=125
trap 'echo "$status" >"$run/status"' EXIT
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
unset HOSTBINDER_SOCKET
# shellcheck source=/dev/null
. "$run/env"

if [ "$context_manager" = 1 ]; then
  if [ ! -x "$hbinderd" ]; then
    echo "guest: $hbinderd is missing (build the default preset first)" >&2
    exit
  fi
  "$hbinderd" --device /dev/binder &
  manager=$!
  export HOSTBINDER_DEVICE=/dev/binder
  # The manager is up once handle 0 answers.
  up=0
  for _ in $(seq 1 300); do
    if "$hbinder" list >/dev/null 2>&1; then up=1; break; fi
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" != 1 ]; then
    echo "guest: hbinderd --device /dev/binder did not answer within 30 s" >&2
    kill "$manager" 2>/dev/null
    exit
  fi
fi

status=0
timeout -k 10 "$timeout_s" "${command[@]}" || status=$?
[ "$status" = 124 ] && echo "guest: the command did not end within $timeout_s s" >&2
[ -n "${manager:-}" ] && kill "$manager" 2>/dev/null
exit
