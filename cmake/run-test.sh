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
unset KELVARA_ENABLE_WEB_COMMUNITY KELVARA_HOST_LOG HIVORA_BETA_SITE_USERNAME HIVORA_BETA_SITE_PASSWORD
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# Qt's own libraries are not built for leak checking; the sanitizer run reports memory errors.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
if [ -n "$xvfb" ]; then
    export QT_QPA_PLATFORM=xcb
    exec xvfb-run -a -s "-screen 0 1600x1200x24" "$@"
fi
export QT_QPA_PLATFORM=offscreen
exec "$@"
