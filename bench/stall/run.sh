#!/bin/sh
# Stall benchmark: bench/stall/run.sh BUILD_DIR [RUNS]
# The host with the plug-in, on a display of its own (Xvfb), records its GUI thread's gaps
# (--stall-log: a 2 ms precise timer, the longest gap between two ticks) in each case:
#   idle          the main window alone, and the community window open on the local site
#   mesh 1 GiB    a mesh archive unpacking to 1 GiB (the host's limit) downloaded and installed
#   10,000 files  a stamp archive of 10,000 entries (the host's limit), the same way
#   registry      a start with 40,000 installed items in registry.json, and one without; the
#                 items' files lie in a folder of their own, which the host does not list
#   tray          a start with 10,000 of those items' files in the Stamps folder, which the
#                 host lists into its tray
#   cookies       a page whose one answer sets 10,000 cookies, and the same page without
#   installed     the Installed Content window opened with 10,000 items
# Each case's gap is taken over its phase only (from the request for the archive or page, or
# from the step that opens the window), so that the window's own start does not count.
# "own" leaves out the time the host spent in ExtractArchiveFile (the host itself times it
# apart), "extract" is that time, "(log)" the host log's own figure where it gives one. Prints
# a table for the build's engine; the target (own gap within 16 ms, the start with 40,000
# items painting within 1 s of the one without) is reported, never enforced. RUNS (default 1)
# repeats each case, medians. The local site and an nginx serve everything on 127.0.0.1; the
# inputs (a 1 GiB archive among them) are made in a temporary folder and removed at the end.
# STALL_CASES picks cases by name (idle window mesh stamps registry tray cookies installed).
set -eu
bench_name=stall
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/common.sh"

build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-1}
case $runs in '' | *[!0-9]* | 0) bench_die "RUNS must be a positive number" ;; esac
host_bin=$build/bin/kelvara
site_bin=$build/bin/kelvara-community-site
plugin=$build/plugins/Hivora.so
for f in "$host_bin" "$site_bin" "$plugin"; do
    [ -e "$f" ] || bench_die "$f is missing; build $build first"
done
for tool in python3 nginx timeout Xvfb; do
    command -v $tool >/dev/null || bench_die "$tool is not installed"
done
"$host_bin" --help | grep -q -- --stall-log || bench_die "$host_bin has no --stall-log"
engine=$(sed -n 's/^HIVORA_WEB_ENGINE:STRING=//p' "$build/CMakeCache.txt")
cases=${STALL_CASES:-idle window mesh stamps registry tray cookies installed}
stall_py="$here/stall/stall.py"

bench_work
work=$bench_dir
site_pid='' xvfb_pid='' host_pid=''
cleanup() {
    for pid in $host_pid $site_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    bench_cleanup
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" \
       QT_LOGGING_RULES="*.debug=false"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset KELVARA_BUSY KELVARA_ENABLE_WEB_COMMUNITY HIVORA_BETA_SITE_USERNAME HIVORA_BETA_SITE_PASSWORD
# The engine's sandbox cannot start as root (containers).
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
i=0
while [ ! -s "$work/display" ]; do
    i=$((i + 1))
    { [ $i -lt 500 ] && kill -0 $xvfb_pid 2>/dev/null; } || { cat "$work/xvfb.log" >&2; bench_die "Xvfb did not start"; }
    sleep 0.01
done
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb

echo "stall benchmark ($engine): $runs run(s) a case, on Xvfb ($DISPLAY); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "making the inputs (a 1 GiB archive among them) in $work"
python3 "$stall_py" archives "$work/www"

# nginx serves the archives and the cookie page, and logs when each answer began and ended.
nginx_port=$(bench_free_port)
n=$work/nginx
cat > "$n/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    log_format timed '\$msec \$request_time \$status \$body_bytes_sent \$request_uri';
    access_log $n/timed.log timed;
    client_body_temp_path $n/body;
    proxy_temp_path $n/proxy;
    fastcgi_temp_path $n/fastcgi;
    uwsgi_temp_path $n/uwsgi;
    scgi_temp_path $n/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        log_not_found off;
        sendfile on;
        etag on;
        types { application/zip zip; }
        root $work/www;
        location = /cookies.html {
            default_type text/html;
$(cat "$work/www/cookies.conf")
            return 200 "<html><body><p>10,000 cookies</p></body></html>";
        }
        location = /plain.html {
            default_type text/html;
            return 200 "<html><body><p>no cookies</p></body></html>";
        }
    }
}
CONF
nginx -p "$n" -c "$n/nginx.conf" -e "$n/error.log" 2>/dev/null &
bench_nginx_pid=$!
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port)).close()" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { cat "$n/error.log" >&2; bench_die "nginx did not start"; }
    sleep 0.1
done
nginx_base=http://127.0.0.1:$nginx_port

# The local site, its home page clicking LINK when given (once, after a pause, through the
# site's auto-click page, so that the window's start is over when the phase begins).
start_site() { # [LINK]
    stop_site
    mkdir -p "$work/site"
    set --
    if [ -n "${link:-}" ]; then
        encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$link")
        set -- --autoclick "/test/autoclick?href=$encoded&delay=1500"
    fi
    : > "$work/site.log"
    "$site_bin" --port 0 --root "$work/site" "$@" >"$work/site.log" 2>"$work/site-errors.log" &
    site_pid=$!
    site_port=
    i=0
    while [ -z "$site_port" ]; do
        line=$(head -n 1 "$work/site.log" 2>/dev/null || true)
        case $line in
            "Listening on http://127.0.0.1:"*) site_port=${line##*:} ;;
            *)
                { [ $i -lt 300 ] && kill -0 $site_pid 2>/dev/null; } || { cat "$work/site-errors.log" >&2; bench_die "the site did not start"; }
                i=$((i + 1))
                sleep 0.1
                ;;
        esac
    done
}
stop_site() {
    if [ -n "$site_pid" ]; then
        kill "$site_pid" 2>/dev/null || true
        wait "$site_pid" 2>/dev/null || true
        site_pid=
    fi
}

# run NAME N PHASE REGISTRY_ITEMS[:FOLDER] END_PATTERN LIMIT_SECONDS HOST_ARGS...: one host run in
# work/runs/NAME-N with folders of its own. Waits for END_PATTERN in the host log (empty: for
# the host to quit by itself), then a moment for the last gaps, and asks the host to quit.
mkdir -p "$work/runs"
: > "$work/cases"
run() {
    name=$1 number=$2 phase=$3 items=$4 pattern=$5 limit=$6
    shift 6
    dir=$work/runs/$name-$number
    rm -rf "$dir"
    mkdir -p "$dir/kelvara/data/d" "$dir/kelvara/writable"
    # A home of its own: the host keeps the community folder among its preferences there.
    h=$dir/kelvara/home
    mkdir -p "$h/config/Vantrel" "$h/data" "$h/cache" "$h/runtime"
    chmod 700 "$h/runtime"
    printf '[Hivora]\nCommunityHost=127.0.0.1\nCommunityPort=%s\nCommunityScheme=http\n' "$site_port" \
        >"$h/config/Vantrel/Kelvara.conf"
    echo "$phase" > "$dir/phase"
    # The plug-in's community folder for this data folder: data/d/../../KelvaraCommunity.
    if [ "${items%%:*}" -gt 0 ]; then
        folder=
        case $items in *:*) folder=${items#*:} ;; esac
        python3 "$stall_py" registry "$dir/kelvara/KelvaraCommunity/Downloaded" "${items%%:*}" $folder
    fi
    HOME=$h XDG_CONFIG_HOME=$h/config XDG_DATA_HOME=$h/data XDG_CACHE_HOME=$h/cache XDG_RUNTIME_DIR=$h/runtime \
        KELVARA_HOST_LOG=$dir/host.log timeout -k 5 "$((limit + 30))" "$host_bin" --plugin "$plugin" \
        --data-dir "$dir/kelvara/data/d" --writable-dir "$dir/kelvara/writable" --stall-log "$dir/stall.jsonl" \
        --quit-after "$limit" "$@" >"$dir/host.out" 2>&1 &
    host_pid=$!
    if [ -n "$pattern" ]; then
        until grep -Eq "$pattern" "$dir/host.log" 2>/dev/null; do
            if ! kill -0 $host_pid 2>/dev/null; then
                echo "the host ended before: $pattern" > "$dir/unfinished"
                break
            fi
            sleep 0.2
        done
        # Gaps end at the next tick, and lines come each second.
        sleep 2
        kill -TERM $host_pid 2>/dev/null || true
    fi
    status=0
    wait $host_pid || status=$?
    host_pid=
    [ $status -eq 0 ] || [ -e "$dir/unfinished" ] || echo "the host ended with status $status" > "$dir/unfinished"
    [ -z "${BENCH_VERBOSE:-}" ] || echo "  $name run $number: $(tail -n 1 "$dir/stall.jsonl" 2>/dev/null)"
    # What the registry still holds after the run: items whose files the plug-in missed are dropped.
    registry=$dir/kelvara/KelvaraCommunity/Downloaded/registry.json
    [ ! -e "$registry" ] || python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' \
        "$registry" > "$dir/registry-items"
    # Its folders held the inputs of a registry case: thousands of files, gone at once.
    rm -rf "$dir/kelvara"
}
# Each case's name, its table label, and how many runs it had.
note_case() { printf '%s\t%s\t%s\n' "$1" "$2" "$runs" >> "$work/cases"; }
failed='Installation failed|Download (incomplete|damaged|stalled|canceled)'

for c in $cases; do
    echo "case $c"
    n=1
    while [ $n -le "$runs" ]; do
        case $c in
            idle)
                link=; start_site
                run idle $n all 0 '' 4
                ;;
            window)
                link=; start_site
                run window $n "last 3000" 0 '' 8 --open-community
                ;;
            mesh)
                link=$nginx_base/mesh1g.zip; start_site
                run mesh $n "uri /mesh1g.zip" 0 "\"call\":\"AddToCreateMeshMenu\"|$failed" 300 --open-community
                ;;
            stamps)
                link=$nginx_base/stamps10k.zip; start_site
                run stamps $n "uri /stamps10k.zip" 0 "\"call\":\"AddAndSelectTrayItem\"|$failed" 300 --open-community
                ;;
            registry)
                link=; start_site
                run registry0 $n all 0 '' 4
                run registry $n all 40000 '' 4
                ;;
            tray)
                link=; start_site
                run tray $n all 10000:Stamps '' 4
                ;;
            cookies)
                link=$nginx_base/plain.html; start_site
                run plain $n "uri /plain.html" 0 '' 8 --open-community
                link=$nginx_base/cookies.html; start_site
                run cookies $n "uri /cookies.html" 0 '' 8 --open-community
                ;;
            installed)
                link=; start_site
                run installed $n "event After" 10000 '"event":"Grab"' 60 --after 2.5 "open:Installed Content" \
                    "grab:Installed Content=$work/runs/installed-$n/window.png"
                ;;
            *) bench_die "STALL_CASES: no case $c" ;;
        esac
        n=$((n + 1))
    done
    case $c in
        idle) note_case idle "1. idle main window (reference)" ;;
        window) note_case window "1. idle community window (reference)" ;;
        mesh) note_case mesh "2. mesh of 1 GiB: download, install" ;;
        stamps) note_case stamps "3. stamp archive of 10,000 entries" ;;
        registry)
            note_case registry0 "4. start without registry items"
            note_case registry "4. start with 40,000 registry items"
            ;;
        tray) note_case tray "4. start with 10,000 stamps in the tray" ;;
        cookies)
            note_case plain "5. page without cookies (reference)"
            note_case cookies "5. page setting 10,000 cookies at once"
            ;;
        installed) note_case installed "6. Installed Content with 10,000 items" ;;
    esac
done
stop_site

python3 "$stall_py" report "$work" "$engine"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
