#!/bin/sh
# Runs one test in a fresh home of its own: run-test.sh [--xvfb] HOME_DIR EXECUTABLE [ARGS...]
set -e
xvfb=
if [ "$1" = "--xvfb" ]; then xvfb=1; shift; fi
home=$1; shift
rm -rf "$home"
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime" "$home/tmp"
chmod 700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
       XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/tmp"
# No session bus. Without an address libdbus tries to autolaunch one, forking the test (or
# the host it starts) while its threads run; under the sanitizers the child can hang before
# it execs, and the menu bar's first use waits for it for ever. A path that does not exist
# fails at once.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-session-bus"
unset KELVARA_ENABLE_WEB_COMMUNITY KELVARA_HOST_LOG HIVORA_BETA_SITE_USERNAME HIVORA_BETA_SITE_PASSWORD
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# The tests run as root in containers, where the web engine's sandbox cannot start.
export QTWEBENGINE_DISABLE_SANDBOX=1
# Qt's own libraries are not built for leak checking; the sanitizer run reports memory errors.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
if [ -n "$xvfb" ]; then
    # A display of the test's own. The server picks a free number itself (-displayfd), since
    # "xvfb-run -a" races when several tests start at once and two of them take one number.
    export QT_QPA_PLATFORM=xcb
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$home/display" 2>"$home/xvfb.log" &
    xvfb_pid=$!
    tries=0
    while [ ! -s "$home/display" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 1000 ] || ! kill -0 $xvfb_pid 2>/dev/null; then
            echo "run-test.sh: Xvfb did not start" >&2
            cat "$home/xvfb.log" >&2
            kill $xvfb_pid 2>/dev/null
            exit 1
        fi
        sleep 0.01
    done
    export DISPLAY=":$(cat "$home/display")"
    set +e
    "$@"
    status=$?
    kill $xvfb_pid 2>/dev/null
    wait $xvfb_pid 2>/dev/null
    exit $status
fi
export QT_QPA_PLATFORM=offscreen
exec "$@"
