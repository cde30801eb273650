#!/bin/sh
# Download benchmark: bench/download/run.sh BUILD_DIR [RUNS]
# A local nginx serves a 64 MiB and a 1 GiB file, each with Repr-Digest (SHA-256), ETag and
# Accept-Ranges. Each file is fetched RUNS times (default 3), interleaved within every run, by
# the download manager (downloadbench, through a real page click), curl -o /dev/null (the
# network-only limit and the reference of the ratio), curl -o FILE and wget -O FILE (if
# installed). Prints median throughputs in MiB/s, the ratio manager / curl -o /dev/null, the
# manager's peak resident memory and whether each size meets its target. A missed target is
# reported, not an error; a failed or short transfer is.
# DOWNLOADBENCH_MODE=reply hands the reply over without the web engine;
# DOWNLOADBENCH_VERBOSE=1 prints every run.
set -eu

die() { echo "download bench: $*" >&2; exit 1; }

build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
case $runs in '' | *[!0-9]* | 0) die "RUNS must be a positive number" ;; esac
driver="$build/bin/downloadbench"
[ -x "$driver" ] || die "$driver not built"
command -v nginx >/dev/null || die "nginx is not installed"
command -v curl >/dev/null || die "curl is not installed"
have_wget=
command -v wget >/dev/null && have_wget=1
# A driver that never sees the status it waits for would otherwise hang the whole run.
watchdog=
command -v timeout >/dev/null && watchdog="timeout 600"

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-dlbench.XXXXXX")
nginx_pid=
cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work/www" "$work/nginx" "$work/out" "$work/home/config" "$work/home/data" "$work/home/cache" \
         "$work/home/runtime"
chmod 700 "$work/home/runtime"
# Sparse files read as zeros from the page cache: the server side costs next to nothing.
files="file64m.zip:67108864 file1g.zip:1073741824"
for entry in $files; do truncate -s "${entry#*:}" "$work/www/${entry%%:*}"; done
cat > "$work/page.template" <<HTML
<html><body><a id="download" href="/PATH">download</a></body></html>
HTML

sha256_base64() {
    if command -v openssl >/dev/null; then
        openssl dgst -sha256 -binary "$1" | openssl base64 -A
    else
        python3 -c 'import base64, hashlib, sys
h = hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
print(base64.b64encode(h.digest()).decode())' "$1"
    fi
}
locations=
for entry in $files; do
    file=${entry%%:*}
    digest=$(sha256_base64 "$work/www/$file")
    [ -n "$digest" ] || die "could not hash $file"
    echo "$digest" > "$work/$file.digest"
    # add_header in a location replaces, not extends, inherited ones: there are none above.
    locations="$locations
        location = /$file { add_header Repr-Digest \"sha-256=:$digest:\" always; }"
done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    types { text/html html; application/zip zip; }
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    etag on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;$locations
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>/dev/null &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/file64m.zip" -r 0-0; do
    i=$((i + 1)); [ $i -lt 100 ] || { cat "$work/nginx/error.log" >&2; die "nginx did not start"; }
    sleep 0.1
done

# The headers the manager relies on: a wrong set-up would measure a different code path.
for entry in $files; do
    file=${entry%%:*}
    url="http://127.0.0.1:$port/$file"
    curl -s -I "$url" | tr -d '\r' > "$work/headers.txt"
    grep -qix "repr-digest: sha-256=:$(cat "$work/$file.digest"):" "$work/headers.txt" ||
        die "$file: no or wrong Repr-Digest"
    grep -qix 'accept-ranges: bytes' "$work/headers.txt" || die "$file: no Accept-Ranges: bytes"
    grep -qi '^etag: "' "$work/headers.txt" || die "$file: no ETag"
    code=$(curl -s -o /dev/null -r 1-2 -w '%{http_code}' "$url")
    [ "$code" = 206 ] || die "$file: a range request answered $code, not 206"
done

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" QT_QPA_PLATFORM=offscreen
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset CURL_HOME WGETRC

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
                                       else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
field() { echo "$1" | sed -n "s/.* $2=\([0-9.]*\).*/\1/p"; }

# Prints MiB/s; curl's own figure, which leaves out its start-up, as wget's does.
run_curl() { # URL OUTPUT EXPECTED_BYTES
    result=$(curl -q -s -S -f -o "$2" -w '%{size_download} %{speed_download}' "$1") || die "curl -o $2 failed"
    [ "${result%% *}" = "$3" ] || die "curl -o $2 got ${result%% *} of $3 bytes"
    echo "${result#* }" | awk '{ printf "%.1f\n", $1 / 1048576 }'
}

# wget's own rate is in binary units with three significant digits.
run_wget() { # URL OUTPUT EXPECTED_BYTES
    LC_ALL=C wget --no-config --progress=dot:giga -O "$2" "$1" 2> "$work/wget.log" ||
        { cat "$work/wget.log" >&2; die "wget failed"; }
    got=$(wc -c < "$2" | tr -d ' ')
    [ "$got" = "$3" ] || die "wget got $got of $3 bytes"
    sed -n "s/.*(\([0-9.]*\) \([KMG]*B\)\/s) - .* saved \[.*/\1 \2/p" "$work/wget.log" | tail -1 |
        awk '{ f = ($2 == "GB") ? 1024 : ($2 == "MB") ? 1 : ($2 == "KB") ? 1 / 1024 : 1 / 1048576
               printf "%.1f\n", $1 * f }' > "$work/wget.rate"
    [ -s "$work/wget.rate" ] || { cat "$work/wget.log" >&2; die "no rate in wget's output"; }
    cat "$work/wget.rate"
}

# 100 MB, as the driver reports KiB / 1024.
peak_limit=95.4

echo "download benchmark: nginx on 127.0.0.1:$port, $runs runs each; per run, in this order: manager," \
     "curl -o /dev/null, curl -o file, wget -O file"
echo "medians in MiB/s (1 MiB = 1048576 bytes); ratio = manager / curl -o /dev/null;" \
     "peak = manager's VmHWM, highest over the runs, in MiB; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$have_wget" ] || echo "wget is not installed: its column reads n/a"
printf '%-6s %10s %10s %6s %10s %10s %9s\n' size manager "curl>null" ratio "curl>file" "wget>file" "peak MiB"
: > "$work/targets.txt"
for entry in $files; do
    file=${entry%%:*}
    expected=${entry#*:}
    url="http://127.0.0.1:$port/$file"
    case $file in file64m.zip) size="64 MiB" target=0.7 ;; *) size="1 GiB" target=0.8 ;; esac
    sed "s|/PATH|/$file|" "$work/page.template" > "$work/www/index.html"
    for list in manager null file wget peak; do : > "$work/$list.txt"; done
    n=0
    while [ $n -lt "$runs" ]; do
        n=$((n + 1))
        community="$work/community"
        rm -rf "$community"; mkdir -p "$community"
        line=$($watchdog "$driver" "${DOWNLOADBENCH_MODE:-page}" "$port" "/$file" "$community") ||
            die "the manager's run $n of $file failed"
        [ "$(field "$line" bytes)" = "$expected" ] || die "the manager saved $(field "$line" bytes) of $expected bytes"
        manager=$(field "$line" MBps)
        peak=$(field "$line" peakMB)
        [ -n "$manager" ] && [ -n "$peak" ] || die "unexpected driver output: $line"
        echo "$manager" >> "$work/manager.txt"
        echo "$peak" >> "$work/peak.txt"
        rm -rf "$community"

        null=$(run_curl "$url" /dev/null "$expected")
        echo "$null" >> "$work/null.txt"
        # Removed at once, so its dirty pages are dropped rather than written back during the next fetch.
        to_file=$(run_curl "$url" "$work/out/curl.zip" "$expected")
        rm -f "$work/out/curl.zip"
        echo "$to_file" >> "$work/file.txt"
        wget_rate=n/a
        if [ -n "$have_wget" ]; then
            wget_rate=$(run_wget "$url" "$work/out/wget.zip" "$expected")
            rm -f "$work/out/wget.zip"
            echo "$wget_rate" >> "$work/wget.txt"
        fi
        [ -z "${DOWNLOADBENCH_VERBOSE:-}" ] ||
            echo "  $size run $n: manager $manager, curl>null $null, curl>file $to_file, wget $wget_rate MiB/s," \
                 "peak $peak MiB ($line)" >&2
    done
    manager=$(median < "$work/manager.txt")
    null=$(median < "$work/null.txt")
    to_file=$(median < "$work/file.txt")
    wget_rate=$(median < "$work/wget.txt")
    peak=$(sort -n "$work/peak.txt" | tail -1)
    ratio=$(awk -v a="$manager" -v b="$null" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    printf '%-6s %10s %10s %6s %10s %10s %9s\n' "$size" "$manager" "$null" "$ratio" "$to_file" "$wget_rate" "$peak"
    if awk -v r="$ratio" -v t="$target" -v p="$peak" -v l="$peak_limit" 'BEGIN { exit !(r >= t && p < l) }'; then
        verdict="target met"
    else
        verdict="below target"
    fi
    echo "$size: ratio $ratio (target >= $target), peak $peak MiB (target < 100 MB = $peak_limit MiB): $verdict" \
        >> "$work/targets.txt"
done
cat "$work/targets.txt"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
