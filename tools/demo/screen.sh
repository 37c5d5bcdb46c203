#!/usr/bin/env bash
# A private hub and nimbrel-sim with its view, until Ctrl-C: prints the
# address to open in a web browser and how to drive the service meanwhile.
#   tools/demo/screen.sh BIN_DIR [nimbrel-sim options]   (./run.sh screen)
# The view listens on 127.0.0.1 and a free port; NIMBREL_SCREEN_HTTP=ADDR:PORT
# chooses another. The logs of the service and the hub stay in a folder
# under $TMPDIR (else /tmp) after it ends; the last lines say which.
set -euo pipefail

BIN=${1:-}
if [ -z "$BIN" ]; then
  echo "usage: screen.sh BIN_DIR [nimbrel-sim options]" >&2
  exit 2
fi
shift
# Absolute, so the commands it prints work from any folder.
given=$BIN
BIN=$(cd "$given" 2>/dev/null && pwd) || { echo "screen: no folder $given" >&2; exit 1; }
for tool in hbinderd nimbrel-sim nimbrelctl; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "screen: $BIN/$tool is missing; build first (./run.sh build)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-screen-XXXXXX")
export HOSTBINDER_SOCKET=$WORK/hub
HUB_PID=
SIM_PID=
cleanup() {
  trap - EXIT INT TERM
  local pid
  # The service first, so that its log ends with its own exit, not the hub's.
  for pid in $SIM_PID $HUB_PID; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The logs are what is left to read once it has ended: only they stay.
  rm -f "$WORK/hub" "$WORK/hub.lock" "$WORK/hub.ready" "$WORK/service.ready"
  echo "screen: the service's log is kept in $WORK/service.log, the hub's in $WORK/hub.log" >&2
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$BIN/hbinderd" --ready-file "$WORK/hub.ready" 2>"$WORK/hub.log" &
HUB_PID=$!
for _ in $(seq 200); do [ -e "$WORK/hub.ready" ] && break; sleep 0.05; done
[ -e "$WORK/hub.ready" ] || { echo "screen: the hub did not start" >&2; cat "$WORK/hub.log" >&2; exit 1; }

# Made here, not by the background job's redirection: the loop below reads it
# at once, and under set -e a read of a file not made yet would end the script.
: >"$WORK/service.log"
"$BIN/nimbrel-sim" --http "${NIMBREL_SCREEN_HTTP:-0}" "$@" >>"$WORK/service.log" 2>&1 </dev/null &
SIM_PID=$!
view=
for _ in $(seq 200); do
  view=$(sed -n 's/^info published .* view="\([^"]*\)".*/\1/p' "$WORK/service.log")
  [ -n "$view" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$view" ]; then
  echo "screen: nimbrel-sim did not start:" >&2
  cat "$WORK/service.log" >&2
  exit 1
fi

cat <<TEXT
The simulated set's screen, live:

    $view

Drive it from another terminal through the same hub, for example:

    export HOSTBINDER_SOCKET=$HOSTBINDER_SOCKET
    $BIN/nimbrelctl load-page http://example.com/news 1
    $BIN/nimbrelctl show-page 1
    $BIN/nimbrelctl launch http://apps.example.com/tv 100 50 1280 720 1
    $BIN/nimbrelctl command PIP 1300^700^560^315

The service's log is $WORK/service.log; it stays there after Ctrl-C,
which ends it all.
TEXT
wait "$SIM_PID" || true
SIM_PID=
echo "screen: nimbrel-sim ended" >&2
