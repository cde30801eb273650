#!/bin/sh
# Cookie benchmark: bench/cookies/run.sh BUILD_DIR [RUNS]
# The jar with its limits full (3,000 cookies, 180 on the busiest domain): storing them,
# saving them, a fresh jar's start with them, a request's lookup; a page's flood of 100,000;
# one answer of 10,000 and of 100,000 cookies; a real answer of 1,000 and of 3,000 Set-Cookie
# headers from a loopback server; a start with an earlier version's flooded file of 46,000.
# Medians over RUNS (default 5). No network beyond 127.0.0.1: files stay in a temporary folder.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a positive number" >&2; exit 1 ;; esac
driver=$build/bin/cookiesbench
[ -x "$driver" ] || { echo "build the cookiesbench target in $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-cookiebench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/config" "$work/home/data" "$work/home/cache" "$work/home/runtime"
chmod 700 "$work/home/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" QT_QPA_PLATFORM=offscreen
echo "cookie benchmark: $runs runs each, medians; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$driver" "$runs" "$work/community"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
