#!/usr/bin/env bash
# A narrated session across real processes: a private hub, the reference
# service nimbrel-sim, and one nimbrelctl shell whose shared client lives
# through the whole session, the service's death and return included. The
# service shows its screen in a web browser at the address it prints; with
# DEMO_SCREENSHOT=FILE.png, and where Chromium is installed, the demo saves a
# picture of it in the middle of the session.
#   tools/demo/demo.sh BIN_DIR      (./run.sh demo builds and runs it)
set -euo pipefail

BIN=${1:-}
if [ -z "$BIN" ] || [ $# -ne 1 ]; then
  echo "usage: demo.sh BIN_DIR (the folder with hbinderd, hbinder, nimbrel-sim, nimbrelctl)" >&2
  exit 2
fi
for tool in hbinderd hbinder nimbrel-sim nimbrelctl; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "demo: $BIN/$tool is missing; build first (./run.sh build)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-demo-XXXXXX")
export HOSTBINDER_SOCKET=$WORK/hub
SIM_LOG=$WORK/service.log
HUB_PID=
SIM_PID=
CTL_PID_SAVED=
SIM_SEEN=0

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local pid
  for pid in $CTL_PID_SAVED $SIM_PID $HUB_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $CTL_PID_SAVED $SIM_PID $HUB_PID; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT INT TERM

fail() {
  echo "demo: $*" >&2
  exit 1
}

# wait_for WHAT SECONDS COMMAND...: polls COMMAND every 50 ms, up to SECONDS.
wait_for() {
  local what=$1 limit=$2 i
  shift 2
  for ((i = 0; i < limit * 20; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "gave up waiting for $what"
}

say() { printf '\n== %s\n' "$*"; }

# Prints the service's log lines written since the last call.
show_service() {
  local total
  total=$(wc -l <"$SIM_LOG")
  if [ "$total" -gt "$SIM_SEEN" ]; then
    sed -n "$((SIM_SEEN + 1)),${total}p" "$SIM_LOG" | sed 's/^/    service | /'
    SIM_SEEN=$total
  fi
}

service_published_since() { tail -n "+$1" "$SIM_LOG" 2>/dev/null | grep -q '^info published'; }
name_gone() {
  local answer
  answer=$("$BIN/hbinder" check halvex.nimbrel 2>/dev/null || true)
  [ "$answer" = "Service halvex.nimbrel: not found" ]
}

VIEW=
start_service() {
  local from
  from=$(($(wc -l <"$SIM_LOG") + 1))
  "$BIN/nimbrel-sim" --http 0 "$@" >>"$SIM_LOG" 2>&1 </dev/null &
  SIM_PID=$!
  echo "demo: started nimbrel-sim (pid $SIM_PID)"
  wait_for "nimbrel-sim to publish halvex.nimbrel" 10 service_published_since "$from"
  VIEW=$(sed -n "$from,\$ s/^info published .* view=\"\([^\"]*\)\".*/\1/p" "$SIM_LOG")
  echo "demo: the service's screen, live in a web browser: $VIEW"
}

# Where Chromium is installed, a picture of the view as it is now.
screenshot() {
  [ -n "${DEMO_SCREENSHOT:-}" ] || return 0
  local here
  here=$(dirname "${BASH_SOURCE[0]}")
  if "$here/screenshot.sh" "$VIEW" "$DEMO_SCREENSHOT" 2>"$WORK/screenshot.log"; then
    echo "demo: saved a picture of the screen as $DEMO_SCREENSHOT"
  elif [ $? -eq 3 ]; then
    echo "demo: no Chromium here, so no picture (./run.sh screen shows the view)"
  else
    echo "demo: no picture: $(tail -n 1 "$WORK/screenshot.log")"
  fi
}

# ctl COMMAND EXPECTED: sends COMMAND to the shell, prints what comes back up
# to the command's own result line and checks that line.
LINES=()
ctl() {
  local cmd=$1 expected=$2 name=${1%% *} line
  printf '  $ %s\n' "$cmd"
  printf '%s\n' "$cmd" >&"${CTL[1]}"
  LINES=()
  while IFS= read -r -t 20 line <&"${CTL[0]}"; do
    printf '    nimbrelctl | %s\n' "$line"
    LINES+=("$line")
    case $line in
      "$name: "* | "error: "*)
        show_service
        [ "$line" = "$expected" ] || fail "expected \"$expected\", got \"$line\""
        return 0 ;;
    esac
  done
  fail "no answer from nimbrelctl to: $cmd"
}

# saw LINE: the last command's answer held LINE.
saw() {
  local l
  for l in "${LINES[@]}"; do [ "$l" = "$1" ] && return 0; done
  fail "expected the line \"$1\""
}

echo "demo: working in $WORK"
"$BIN/hbinderd" 2>"$WORK/hub.log" &
HUB_PID=$!
echo "demo: started the hub hbinderd (pid $HUB_PID) on $HOSTBINDER_SOCKET"
wait_for "the hub" 10 test -S "$HOSTBINDER_SOCKET"
: >"$SIM_LOG"
start_service

coproc CTL { exec "$BIN/nimbrelctl" shell 2>&1; }
CTL_PID_SAVED=$CTL_PID
echo "demo: started nimbrelctl shell (pid $CTL_PID_SAVED)"

say "The service is found by its name"
ctl "status" "status: service halvex.nimbrel found"

say "A page is loaded into slot 1 and shown; the service reports LOAD_FINISHED"
ctl "load-page http://example.com/news 1" "load-page: done"
saw "event LOAD_FINISHED index=1"
ctl "show-page 1" "show-page: done"

say "A remote-control key (415, play) goes to the browser"
ctl "key 415" "key: done"

say "The partner browser is launched, then launched again"
ctl "launch http://apps.example.com/tv 100 50 1280 720 1" "launch: launched (0)"
saw "event WEBAPP_ON index=0"
ctl "launch http://apps.example.com/tv" "launch: already running (13)"
ctl "query APPNAME" 'query: APPNAME = "FLINGO"'

say "Hot keys are registered; the service now answers key 415 with 1"
ctl "hotkeys 415 416 417" "hotkeys: done"
ctl "key 415" "key: done"

say "A picture-in-picture window opens; its message arrives as an object"
ctl "command PIP 1300^700^560^315" "command: done"
saw 'message PIP_ON {"x":1300,"y":700,"w":560,"h":315}'
screenshot

say "The picture-in-picture window closes and the partner browser is left"
ctl "command PIP off" "command: done"
saw "event PIP_OFF index=0"
ctl "exit-browser" "exit-browser: done"
saw "event WEBAPP_OFF index=0"

say "The service is killed (kill -9)"
kill -9 "$SIM_PID"
wait "$SIM_PID" 2>/dev/null || true
echo "demo: nimbrel-sim (pid $SIM_PID) killed"
SIM_PID=
wait_for "the hub to drop the name" 10 name_gone
ctl "status" "status: service halvex.nimbrel not found"
ctl "load-page http://example.com/weather 2" "load-page: no service"

say "The service is back; the next command rebuilds the connection"
echo "  (service log of the new process follows)"
start_service
show_service
ctl "load-page http://example.com/weather 2" "load-page: done"
saw "event LOAD_FINISHED index=2"

say "The end: everything started here is stopped"
ctl_in=${CTL[1]}
eval "exec ${ctl_in}>&-"
wait "$CTL_PID_SAVED" || fail "nimbrelctl shell did not end cleanly"
CTL_PID_SAVED=
kill -TERM "$SIM_PID"
wait "$SIM_PID" || fail "nimbrel-sim did not exit cleanly on SIGTERM"
SIM_PID=
show_service
kill -TERM "$HUB_PID"
wait "$HUB_PID" 2>/dev/null || true
HUB_PID=
echo "demo: done"
