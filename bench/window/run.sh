#!/bin/sh
# Community window benchmark: bench/window/run.sh BUILD_DIR [RUNS]
# The window opened RUNS times (default 5) on a loopback page, on a display of its own:
# creation to the first load's end and to the page's first paint, and the memory with the
# window open (this process and the engine's processes), as medians. Either engine.
# Then the download and upload throughput through the window (throughput.sh, its defaults).
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a positive number" >&2; exit 1 ;; esac
driver=$build/bin/windowbench
[ -x "$driver" ] || { echo "build the windowbench target in $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-windowbench.XXXXXX")
# An interrupt ends the run rather than going on to the throughput part.
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$work/home/config" "$work/home/data" "$work/home/cache" "$work/home/runtime"
chmod 700 "$work/home/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" \
       DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
# The engine's sandbox cannot start as root (containers).
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
engine=$(sed -n 's/^HIVORA_WEB_ENGINE:STRING=//p' "$build/CMakeCache.txt")
echo "window benchmark ($engine): $runs runs, medians; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
xvfb-run -a -s "-screen 0 1600x1200x24" "$driver" "$runs"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
"$(dirname "$0")/throughput.sh" "$build"
