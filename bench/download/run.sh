#!/bin/sh
# Download benchmark: bench/download/run.sh BUILD_DIR [RUNS]
# A local nginx serves a 64 MiB and a 1 GiB file; each is fetched RUNS times (default 3) by the
# download manager (downloadbench, through a real page click) and by curl -o, interleaved.
# Prints the median throughput of both, their ratio and the manager's peak resident memory.
# DOWNLOADBENCH_MODE=reply hands the reply over without the web engine;
# DOWNLOADBENCH_VERBOSE=1 prints every run of the driver.
set -eu

build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
driver="$build/bin/downloadbench"
[ -x "$driver" ] || { echo "download bench: $driver not built" >&2; exit 1; }
command -v nginx >/dev/null || { echo "download bench: nginx is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-dlbench.XXXXXX")
nginx_pid=
cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/www" "$work/nginx" "$work/home/config" "$work/home/data" "$work/home/cache" "$work/home/runtime"
chmod 700 "$work/home/runtime"
# Sparse files read as zeros from the page cache: the server side costs next to nothing.
truncate -s 64M "$work/www/file64m.zip"
truncate -s 1G "$work/www/file1g.zip"
cat > "$work/page.template" <<HTML
<html><body><a id="download" href="/PATH">download</a></body></html>
HTML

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
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>/dev/null &
nginx_pid=$!
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/file64m.zip" -r 0-0; do
    i=$((i + 1)); [ $i -lt 100 ] || { echo "download bench: nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
    sleep 0.1
done

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" QT_QPA_PLATFORM=offscreen
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "download benchmark: nginx on 127.0.0.1:$port, $runs runs each, interleaved"
printf '%-6s %12s %12s %7s %14s\n' size "manager MB/s" "curl MB/s" ratio "manager peak"
status=0
for file in file64m.zip file1g.zip; do
    sed "s|/PATH|/$file|" "$work/page.template" > "$work/www/index.html"
    : > "$work/manager.txt"; : > "$work/curl.txt"; : > "$work/peak.txt"
    n=0
    while [ $n -lt "$runs" ]; do
        n=$((n + 1))
        community="$work/community"
        rm -rf "$community"; mkdir -p "$community"
        line=$("$driver" "${DOWNLOADBENCH_MODE:-page}" "$port" "/$file" "$community")
        [ -z "${DOWNLOADBENCH_VERBOSE:-}" ] || echo "  $line" >&2
        echo "$line" | sed 's/.*MBps=\([0-9.]*\).*/\1/' >> "$work/manager.txt"
        echo "$line" | sed 's/.*peakMB=\([0-9.]*\).*/\1/' >> "$work/peak.txt"
        rm -rf "$community"
        curl -s -o "$work/curl.out" -w '%{speed_download}\n' "http://127.0.0.1:$port/$file" |
            awk '{ printf "%.1f\n", $1 / 1048576 }' >> "$work/curl.txt"
        rm -f "$work/curl.out"
    done
    manager=$(median < "$work/manager.txt")
    curl_rate=$(median < "$work/curl.txt")
    peak=$(sort -n "$work/peak.txt" | tail -1)
    ratio=$(awk -v a="$manager" -v b="$curl_rate" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
    case $file in file64m.zip) size="64 MiB" ;; *) size="1 GiB" ;; esac
    printf '%-6s %12s %12s %7s %11s MB\n' "$size" "$manager" "$curl_rate" "$ratio" "$peak"
    awk -v r="$ratio" -v p="$peak" 'BEGIN { exit !(r >= 0.9 && p < 100) }' || status=1
done
[ $status -eq 0 ] && echo "targets met: manager >= 0.9 of curl, peak < 100 MB" ||
    echo "targets missed: manager >= 0.9 of curl, peak < 100 MB"
exit $status
