#!/usr/bin/env bash
# Saves a picture of a page as headless Chromium draws it at its load.
#   tools/demo/screenshot.sh URL FILE.png
# Chromium is NIMBREL_CHROMIUM, else chromium on PATH. Exit status 3 when
# there is none, 1 when it made no picture.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: screenshot.sh URL FILE.png" >&2
  exit 2
fi
url=$1 out=$2
browser=${NIMBREL_CHROMIUM:-}
if [ -z "$browser" ]; then
  browser=$(command -v chromium || command -v chromium-browser || true)
fi
if [ -z "$browser" ] || [ ! -x "$browser" ]; then
  echo "screenshot: no Chromium (install chromium, or set NIMBREL_CHROMIUM)" >&2
  exit 3
fi

profile=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-chromium-XXXXXX")
trap 'rm -rf "$profile"' EXIT
# A fresh profile and no traffic of its own: the page is all it loads.
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$profile"
       --hide-scrollbars --window-size=1600,820 --timeout=5000)
# Chromium will not start as root with its sandbox; other users keep it.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
rm -f "$out"
# --timeout bounds the page's load; this bounds Chromium itself.
timeout 60 "$browser" "${flags[@]}" "--screenshot=$out" "$url" >"$profile/log" 2>&1 || true
if [ ! -s "$out" ]; then
  echo "screenshot: Chromium made no picture of $url:" >&2
  tail -n 5 "$profile/log" >&2
  exit 1
fi
