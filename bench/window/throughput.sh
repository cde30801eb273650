#!/bin/sh
# Transfers through the community window: bench/window/throughput.sh BUILD_DIR [RUNS] [DOWNLOAD_MB] [UPLOAD_MB]
# A loopback nginx (plain HTTP: the window's engine would not trust a throw-away authority)
# serves the window's home page, with a link to a DOWNLOAD_MB file (default 64 MiB, with
# Repr-Digest, ETag and Accept-Ranges as in bench/download), answers the log-in check, and
# reads every byte of an upload before it answers (as in bench/upload). For the engine the
# build has, RUNS rounds (default 3), each: the window opened on a display of its own
# (windowtransferbench under xvfb-run) and the link clicked by a script in the page, timed
# from the click to "Download completed."; curl -o /dev/null and curl -o FILE for the same
# file; the window opened again and an UPLOAD_MB stamp (default 256 MiB) sent the way the
# host's File > Upload to Community does, timed to "Upload completed."; curl -T with the same
# body bytes and headers. Prints medians in MiB/s, the ratio window / curl (curl -o /dev/null
# for the download, as bench/download does), the driver's peak resident memory, the CPU its GUI
# thread and its whole process spent over the transfer's time, and how many
# requests nginx saw for the file per download (a WebEngine window asks twice: the engine's
# own request, canceled, and the download manager's).
#
# Fails when a transfer fails, when the saved file is not the served one (size and SHA-256),
# or when nginx received other than the whole upload body. A run its watchdog ends
# (BENCH_TIMEOUT, see bench/common.sh) is reported and left out of the medians, and the
# script then fails once the table is out: with no busy host here, a stuck transfer is a fault.
# BENCH_VERBOSE=1 prints every run.
set -eu
bench_name=window-throughput
here=$(cd "$(dirname "$0")/.." && pwd)
BENCH_SCHEMES=http BENCH_BUSY=0
. "$here/common.sh"

build=$(cd "${1:?usage: throughput.sh BUILD_DIR [RUNS] [DOWNLOAD_MB] [UPLOAD_MB]}" && pwd)
runs=${2:-3}
download_mb=${3:-64}
upload_mb=${4:-256}
for n in "$runs" "$download_mb" "$upload_mb"; do
    case $n in '' | *[!0-9]* | 0) bench_die "RUNS, DOWNLOAD_MB and UPLOAD_MB must be positive numbers" ;; esac
done
driver=$build/bin/windowtransferbench
[ -x "$driver" ] || bench_die "build the windowtransferbench target in $build first"
bench_check_settings
for tool in xvfb-run sha256sum; do command -v $tool >/dev/null || bench_die "$tool is not installed"; done
engine=$(sed -n 's/^HIVORA_WEB_ENGINE:STRING=//p' "$build/CMakeCache.txt")

# The community folder, where the download is written, is on the disk as in bench/download;
# the rest in memory, where there is room: the upload's file is read from the page cache
# either way, but a disk would take the written file back during the first runs.
community=$(mktemp -d "${TMPDIR:-/tmp}/hivora-window-community.XXXXXX")
[ -w /dev/shm ] && TMPDIR=/dev/shm
bench_work
bench_traps
trap 'rm -rf "$community"; bench_cleanup' EXIT
# The server block listens for TLS too (bench_nginx_head), though nothing here uses it.
bench_certificate
work=$bench_dir
mkdir -p "$work/www"

download_file=file${download_mb}m.zip
download_bytes=$((download_mb * 1048576))
# Sparse, read as zeros from the page cache: the server side costs next to nothing.
truncate -s "$download_bytes" "$work/www/$download_file"
download_sha=$(sha256sum "$work/www/$download_file" | cut -d' ' -f1)
digest=$(openssl dgst -sha256 -binary "$work/www/$download_file" | openssl base64 -A)
cat > "$work/www/home.html" <<HTML
<html><body><h1>Kelvara Community</h1><p><a id="download" href="/$download_file">Download .zip</a></p></body></html>
HTML

echo "preparing a ${upload_mb} MiB stamp in $work"
stamp=$work/benchstamp.png
head -c $((upload_mb * 1048576)) /dev/urandom > "$stamp"
# The upload manager's body for one stamp: part f, the image, the closing boundary.
boundary=---------------------------13966343031107
{
    printf -- '--%s\r\nContent-Disposition: form-data; name="f"; filename="benchstamp.png"\r\nContent-Type: image/jpeg\r\n\r\n' $boundary
    cat "$stamp"
    printf -- '\r\n--%s--\r\n' $boundary
} > "$work/body.bin"
body_bytes=$(wc -c < "$work/body.bin" | tr -d ' ')

# The upload locations are bench/upload's (bench_nginx_upload_locations).
{
    bench_nginx_head
    cat <<CONF
        types { text/html html; application/zip zip; }
        sendfile on;
        tcp_nopush on;
        etag on;
        root $work/www;
        location = /hivora { default_type text/html; alias $work/www/home.html; }
        location = /hivora/checklogin { default_type text/plain; return 200 "1"; }
        location = /hivora/uploaded { default_type text/html; return 200 "<html><body>Uploaded</body></html>"; }
        location = /$download_file { add_header Repr-Digest "sha-256=:$digest:" always; }
CONF
    bench_nginx_upload_locations "$body_bytes"
    printf '    }\n}\n'
} > "$work/nginx/nginx.conf"
bench_nginx_start
bench_environment
base=$(bench_base http)
curl -q -s -S -I "$base/$download_file" | tr -d '\r' > "$work/headers.txt" || bench_die "$base/$download_file: no answer"
grep -qix "repr-digest: sha-256=:$digest:" "$work/headers.txt" || bench_die "$download_file: no or wrong Repr-Digest"
grep -qix 'content-type: application/zip' "$work/headers.txt" || bench_die "$download_file: not application/zip"
[ "$(curl -q -s -S "$base/hivora/checklogin")" = 1 ] || bench_die "the log-in check does not answer 1"

# A real display: the engines paint as in the host. The engine's sandbox cannot start as root
# (containers).
export QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

# Runs the driver once; sets line, or prints the watchdog's end and returns 1.
drive() { # MODE FILE WHAT
    rm -rf "$community/run"
    mkdir -p "$community/run"
    bench_drive http 0 "$work/run.out" xvfb-run -a -s "-screen 0 1600x1200x24" \
        "$driver" "$1" "$bench_http_port" "$2" "$community/run" && rc=0 || rc=$?
    rm -rf "$community/run"
    case $rc in
    0) ;;
    124 | 137)
        echo "  $3: ended by the watchdog after $bench_timeout s"
        echo x >> "$work/$1.timeouts"
        return 1
        ;;
    *) cat "$work/run.out" "$work/run.out.err" >&2; bench_die "$3 failed (status $rc)" ;;
    esac
    line=$(cat "$work/run.out")
    [ "$(bench_field "$line" engine)" = "$engine" ] || bench_die "$3: the driver is built for another engine: $line"
    [ -z "${BENCH_VERBOSE:-}" ] || echo "  $3: $line" >&2
    awk -v s="$(bench_field "$line" seconds)" 'BEGIN { exit !(s + 0 > 0) }' ||
        bench_die "$3: took under a millisecond, too short to time: take a larger size"
}

run_download() {
    what="the window's download, round $round"
    mark=$(bench_log_lines)
    drive download "$download_file" "$what" || return 0
    [ "$(bench_field "$line" bytes)" = "$download_bytes" ] ||
        bench_die "$what: saved $(bench_field "$line" bytes) of $download_bytes bytes"
    [ "$(bench_field "$line" sha256)" = "$download_sha" ] || bench_die "$what: the saved file is not the served one"
    # nginx logs a request once it has sent the answer, or noticed its client went away.
    i=0
    while :; do
        sed -n "$((mark + 1)),\$p" "$work/nginx/access.log" | awk -v p="/$download_file" '$3 == p' > "$work/run.log"
        awk -v n="$download_bytes" '$4 == 200 && $7 >= n { found = 1 } END { exit !found }' "$work/run.log" && break
        i=$((i + 1))
        [ $i -lt 50 ] || break
        sleep 0.1
    done
    requests=$(wc -l < "$work/run.log" | tr -d ' ')
    # port method uri status content_length request_length bytes_sent ssl_protocol. The
    # manager's request is the last that got the whole file: the engine's own one, which it
    # abandons, may be logged before or after it, and on a small file may have got it all too.
    full=$(awk -v n="$download_bytes" '$4 == 200 && $7 >= n { last = NR } END { print last + 0 }' "$work/run.log")
    [ "$full" -gt 0 ] || bench_die "$what: nginx did not send the whole file (its log: $(tr '\n' ';' < "$work/run.log"))"
    echo "$requests" >> "$work/download.requests"
    [ "$requests" -lt 2 ] || awk -v f="$full" 'NR != f { s += $7 } END { print s }' "$work/run.log" \
        >> "$work/download.abandoned"
    bench_field "$line" MBps >> "$work/download.rate"
    bench_field "$line" peakMB >> "$work/download.peak"
    cpu_shares download
}

# What the GUI thread and the whole process spent of the transfer's time, in per cent.
cpu_shares() { # MODE
    awk -v g="$(bench_field "$line" guiCpuMs)" -v p="$(bench_field "$line" processCpuMs)" \
        -v s="$(bench_field "$line" seconds)" 'BEGIN { printf "%.0f %.0f\n", g / s / 10, p / s / 10 }' > "$work/shares"
    cut -d' ' -f1 "$work/shares" >> "$work/$1.gui"
    cut -d' ' -f2 "$work/shares" >> "$work/$1.cpu"
}

run_upload() {
    what="the window's upload, round $round"
    mark=$(bench_log_lines)
    drive upload "$stamp" "$what" || return 0
    sed -n "$((mark + 1)),\$p" "$work/nginx/access.log" | awk '$3 ~ /^\/ajax\/_kvlupx/' > "$work/run.log"
    [ "$(wc -l < "$work/run.log" | tr -d ' ')" = 1 ] || bench_die "$what: not one upload request in nginx's log"
    check_body "$(cat "$work/run.log")" "$what"
    [ "$(bench_field "$line" answer)" = "$base/hivora/uploaded" ] || bench_die "$what: answer $(bench_field "$line" answer)"
    awk -v b="$body_bytes" -v s="$(bench_field "$line" seconds)" 'BEGIN { printf "%.1f\n", b / 1048576 / s }' \
        >> "$work/upload.rate"
    bench_field "$line" peakMB >> "$work/upload.peak"
    cpu_shares upload
}

# An upload's log line: answered 200 after nginx read the whole body.
check_body() { # LINE WHAT
    set -- $1 "$2"
    [ "$4" = 200 ] || bench_die "$9: nginx answered $4"
    [ "$5" = "$body_bytes" ] || bench_die "$9: Content-Length $5, the body has $body_bytes bytes"
    # request_length counts the request line, the headers and the body bytes nginx read.
    headers=$(($6 - $5))
    [ "$headers" -gt 0 ] && [ "$headers" -lt 65536 ] ||
        bench_die "$9: nginx received $6 bytes with a $5-byte body: not the whole body"
}

run_curl_download() { # OUTPUT KEY
    result=$(curl -q -s -S -f -o "$1" -w '%{size_download} %{speed_download}' --max-time "$bench_timeout" \
        "$base/$download_file") || bench_die "curl -o $1 failed"
    [ "${result%% *}" = "$download_bytes" ] || bench_die "curl -o $1 got ${result%% *} of $download_bytes bytes"
    echo "${result#* }" | awk '{ printf "%.1f\n", $1 / 1048576 }' >> "$work/$2.rate"
}

run_curl_upload() {
    what="curl -T, round $round"
    mark=$(bench_log_lines)
    result=$(curl -q -s -S -o "$work/curl.answer" -w '%{http_code} %{size_upload} %{time_total}' \
        -X POST -T "$work/body.bin" -H "Host: 127.0.0.1:$bench_http_port" \
        -H "Content-Type: multipart/form-data; boundary=$boundary" -H "User-Agent: Hivora 2011" -H "Expect:" \
        --max-time "$bench_timeout" "$base/ajax/_kvlupx?stamp") || bench_die "$what failed"
    check_body "$(bench_log_line $((mark + 1)))" "$what"
    set -- $result
    [ "$1" = 200 ] && [ "$2" = "$body_bytes" ] || bench_die "$what: answered $1 after $2 bytes"
    awk -v b="$body_bytes" -v s="$3" 'BEGIN { printf "%.1f\n", b / 1048576 / s }' >> "$work/curl-upload.rate"
}

echo "window throughput benchmark ($engine): nginx on 127.0.0.1:$bench_http_port (HTTP), $runs rounds," \
     "a ${download_mb} MiB download, a $body_bytes-byte upload body, $(nproc) cores;" \
     "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
round=0
while [ $round -lt "$runs" ]; do
    round=$((round + 1))
    run_download
    run_curl_download /dev/null curl-null
    # Beside the window's download, on the same disk. Removed at once, so its dirty pages are
    # dropped rather than written back during the next run.
    run_curl_download "$community/curl.zip" curl-file
    rm -f "$community/curl.zip"
    run_upload
    run_curl_upload
done

median_of() { if [ -s "$work/$1" ]; then bench_median < "$work/$1"; else echo n/a; fi; }
highest() { if [ -s "$work/$1" ]; then sort -n "$work/$1" | tail -1; else echo n/a; fi; }
cell() { # MODE
    rate=$(median_of "$1.rate")
    if [ -s "$work/$1.timeouts" ]; then echo "$rate($(wc -l < "$work/$1.timeouts" | tr -d ' ')T)"; else echo "$rate"; fi
}
download=$(cell download)
upload=$(cell upload)
null=$(median_of curl-null.rate)
curl_upload=$(median_of curl-upload.rate)
requests=n/a
[ -s "$work/download.requests" ] && requests=$(sort -n "$work/download.requests" | uniq | tr '\n' ' ' | sed 's/ $//')
abandoned=
[ -s "$work/download.abandoned" ] && abandoned=$(bench_median < "$work/download.abandoned" |
    awk '{ printf "; the one the engine abandoned had been sent %.1f MiB (median)", $1 / 1048576 }')

echo "medians in MiB/s (1 MiB = 1048576 bytes) over $runs rounds; peak = the driver's highest VmHWM, MiB;" \
     "gui %, cpu % = CPU time of the driver's GUI thread and of its whole process over the transfer's time" \
     "(medians); (nT) = n runs ended by the watchdog, left out"
printf '%-9s %-8s %10s %10s %6s %8s %6s %6s %10s\n' transfer size window curl ratio peak "gui %" "cpu %" "curl>file"
printf '%-9s %-8s %10s %10s %6s %8s %6s %6s %10s\n' download "$download_mb MiB" "$download" "$null" \
    "$(bench_ratio "${download%(*}" "$null")" "$(highest download.peak)" "$(median_of download.gui)" \
    "$(median_of download.cpu)" "$(median_of curl-file.rate)"
printf '%-9s %-8s %10s %10s %6s %8s %6s %6s\n' upload "$upload_mb MiB" "$upload" "$curl_upload" \
    "$(bench_ratio "${upload%(*}" "$curl_upload")" "$(highest upload.peak)" "$(median_of upload.gui)" \
    "$(median_of upload.cpu)"
echo "download: curl = curl -o /dev/null, curl>file = curl -o FILE in the window's folder;" \
     "nginx saw $requests request(s) for the file per download$abandoned"
echo "upload: curl = curl -T with the same body; nginx read the whole body of every completed upload"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/download.timeouts" ] || [ -s "$work/upload.timeouts" ]; then
    bench_die "runs ended by the watchdog (see the table): transfers that did not finish"
fi
exit 0
