#!/bin/sh
# Upload benchmark: bench/upload/run.sh BUILD_DIR [SIZE_MB] [RUNS]
# One mesh upload (a 1 MiB preview and a SIZE_MB archive, default 256 MiB) posted to a loopback
# nginx that reads every byte of the body before it answers, over HTTP and over HTTPS (TLS,
# HTTP/1.1, a throw-away certificate the clients trust for the run only):
#   stream     (a) the upload manager as shipped (streamed body)
#   curl       (b) curl -T with the same body bytes and headers: the reference of the ratio
#   bytearray  (c) one QByteArray body, posted on the GUI thread, followed by the same manager
#   qfile      (d) the same body bytes as a plain QFile through the shared network manager
# Each manager mode runs at every busy level of the host's GUI thread (BENCH_BUSY, see
# bench/common.sh: idle, 25, 50 and 75 % of every 16 ms), curl once a round (it has no host).
# RUNS rounds (default 3), interleaved: a round is every mode at every level, then curl, for
# each scheme. Prints medians in MiB/s per scheme and level, each manager mode's ratio to curl
# and peak resident memory, and the streamed upload's busy/idle ratio (target: >= 0.8 at 50 %).
# UPLOAD_MODES limits the manager's modes ("stream bytearray qfile").
#
# Fails when a run fails, when nginx received other than the whole body, when an HTTPS run
# was not TLS or a driver did not run the load it was given. A run its watchdog ends
# (BENCH_TIMEOUT) is reported with the bytes nginx had received, and left out of the medians.
set -eu
bench_name=upload
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/common.sh"

build=$(cd "${1:?usage: run.sh BUILD_DIR [SIZE_MB] [RUNS]}" && pwd)
size_mb=${2:-256}
runs=${3:-3}
case $size_mb in '' | *[!0-9]* | 0) bench_die "SIZE_MB must be a positive number" ;; esac
case $runs in '' | *[!0-9]* | 0) bench_die "RUNS must be a positive number" ;; esac
modes=${UPLOAD_MODES:-stream bytearray qfile}
for mode in $modes; do
    case $mode in stream | bytearray | qfile) ;; *) bench_die "UPLOAD_MODES: no mode $mode" ;; esac
done
driver=$build/bin/uploadbench
[ -x "$driver" ] || bench_die "build the uploadbench target in $build first"
bench_check_settings

# Memory, where there is room: the body is read from the page cache either way, but a disk
# would take the written archive back during the first runs.
[ -w /dev/shm ] && TMPDIR=/dev/shm
bench_work
bench_traps
bench_certificate

work=$bench_dir
echo "preparing a ${size_mb} MiB archive in $work"
head -c 1048576 /dev/urandom > "$work/preview.jpg"
head -c $((size_mb * 1048576)) /dev/urandom > "$work/KelvaraMeshArchiveBench1.zip"
boundary=---------------------------13966343031107
{
    printf -- '--%s\r\nContent-Disposition: form-data; name="f"; filename="preview.jpg"\r\nContent-Type: image/jpeg\r\n\r\n' $boundary
    cat "$work/preview.jpg"
    printf -- '\r\n--%s\r\nContent-Disposition: form-data; name="g"; filename="KelvaraMeshArchiveBench1.zip"\r\nContent-Type: application/zip\r\n\r\n' $boundary
    cat "$work/KelvaraMeshArchiveBench1.zip"
    printf -- '\r\n--%s--\r\n' $boundary
} > "$work/body.bin"
body_bytes=$(wc -c < "$work/body.bin" | tr -d ' ')

{
    bench_nginx_head
    bench_nginx_upload_locations "$body_bytes"
    printf '    }\n}\n'
} > "$work/nginx/nginx.conf"
bench_nginx_start
bench_environment

# Checks the access log's line of the last run: answered (or, for a run the watchdog ended,
# not) on the scheme's port over the scheme, with every byte of the body read. Sets received.
check_log() { # LINE SCHEME WHAT TIMED_OUT
    log_scheme=$2 log_what=$3 log_timed_out=$4
    if [ -z "$1" ]; then
        [ "$log_timed_out" = 1 ] || bench_die "$log_what: nothing in nginx's access log"
        received=0
        return
    fi
    # port method uri status content_length request_length bytes_sent ssl_protocol
    set -- $1
    [ "$1" = "$(bench_port "$log_scheme")" ] || bench_die "$log_what: nginx saw the request on port $1"
    if [ "$log_scheme" = https ]; then
        case $8 in TLSv1.2 | TLSv1.3) ;; *) bench_die "$log_what: not TLS (ssl_protocol $8)" ;; esac
    else
        [ "$8" = - ] || bench_die "$log_what: plain HTTP expected, nginx saw $8"
    fi
    received=$6
    [ "$log_timed_out" = 1 ] && return
    [ "$4" = 200 ] || bench_die "$log_what: nginx answered $4"
    [ "$5" = "$body_bytes" ] || bench_die "$log_what: Content-Length $5, the body has $body_bytes bytes"
    # request_length counts the request line, the headers and the body bytes nginx read.
    headers=$(($6 - $5))
    [ "$headers" -gt 0 ] && [ "$headers" -lt 65536 ] ||
        bench_die "$log_what: nginx received $6 bytes with a $5-byte body: not the whole body"
    received=$5
}

run_manager() { # SCHEME BUSY MODE
    what="$3 over $1, busy $2, round $round"
    lines=$(bench_log_lines)
    out=$work/run.out
    timed_out=0
    bench_drive "$1" "$2" "$out" "$driver" "$3" "$(bench_port "$1")" "$work/preview.jpg" \
        "$work/KelvaraMeshArchiveBench1.zip" "$work/body.bin" && rc=0 || rc=$?
    case $rc in
    0) ;;
    124 | 137) timed_out=1 ;;
    *) cat "$out" "$out.err" >&2; bench_die "$what: the driver failed (status $rc)" ;;
    esac
    check_log "$(bench_log_line $((lines + 1)))" "$1" "$what" $timed_out
    key=$1-$(echo "$2" | tr / _)-$3
    if [ $timed_out = 1 ]; then
        echo "$received" >> "$work/$key.timeouts"
        echo "  $what: ended by the watchdog after $bench_timeout s; nginx had received" \
             "$(awk -v b="$received" 'BEGIN { printf "%.1f", b / 1048576 }') of" \
             "$(awk -v b="$body_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB"
        return
    fi
    line=$(cat "$out")
    [ "$(bench_field "$line" answer)" = "$(bench_base "$1")/hivora/uploaded" ] ||
        bench_die "$what: answer $(bench_field "$line" answer): $line"
    [ "$(bench_field "$line" bytes)" = "$body_bytes" ] || bench_die "$what: the driver sent another body: $line"
    [ "$(bench_field "$line" busy)" = "$2" ] || bench_die "$what: the driver ran busy $(bench_field "$line" busy)"
    seconds=$(bench_field "$line" seconds)
    # The first stretch comes one period after the start: a shorter upload may see none.
    [ "$2" = 0 ] || awk -v n="$(bench_field "$line" stretches)" -v s="$seconds" -v p="${2#*/}" \
        'BEGIN { exit !(n > 0 || s * 1000 < 2 * p) }' || bench_die "$what: the busy load never ran: $line"
    awk -v b="$body_bytes" -v s="$seconds" 'BEGIN { printf "%.1f\n", b / 1048576 / s }' >> "$work/$key.rate"
    bench_field "$line" peakMB >> "$work/$key.peak"
    [ -z "${BENCH_VERBOSE:-}" ] || echo "  $what: $line" >&2
}

run_curl() { # SCHEME
    what="curl over $1, round $round"
    lines=$(bench_log_lines)
    result=$(curl -q -s -S --cacert "$bench_ca" -o "$work/curl.answer" -w '%{http_code} %{size_upload} %{time_total}' \
        -X POST -T "$work/body.bin" -H "Host: 127.0.0.1:$(bench_port "$1")" \
        -H "Content-Type: multipart/form-data; boundary=$boundary" -H "User-Agent: Hivora 2011" -H "Expect:" \
        --max-time "$bench_timeout" "$(bench_base "$1")/ajax/_kvlupx?mesh") || bench_die "$what failed"
    check_log "$(bench_log_line $((lines + 1)))" "$1" "$what" 0
    set -- "$1" $result
    [ "$2" = 200 ] && [ "$3" = "$body_bytes" ] || bench_die "$what: answered $2 after $3 bytes"
    [ "$(cat "$work/curl.answer")" = "$(bench_base "$1")/hivora/uploaded" ] || bench_die "$what: answer $(cat "$work/curl.answer")"
    awk -v b="$body_bytes" -v s="$4" 'BEGIN { printf "%.1f\n", b / 1048576 / s }' >> "$work/$1-curl.rate"
    [ -z "${BENCH_VERBOSE:-}" ] || echo "  $what: $result" >&2
}

echo "upload benchmark: nginx on 127.0.0.1:$bench_http_port (HTTP) and :$bench_https_port (HTTPS)," \
     "a $body_bytes-byte body, $runs rounds, $(nproc) cores, load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
round=0
while [ $round -lt "$runs" ]; do
    round=$((round + 1))
    for scheme in $bench_schemes; do
        for busy in $bench_busy_levels; do
            for mode in $modes; do run_manager "$scheme" "$busy" "$mode"; done
        done
        run_curl "$scheme"
    done
done

# A cell: the median MiB/s, with how many runs the watchdog ended.
cell() { # KEY
    rate=n/a
    [ -s "$work/$1.rate" ] && rate=$(bench_median < "$work/$1.rate")
    if [ -s "$work/$1.timeouts" ]; then echo "$rate($(wc -l < "$work/$1.timeouts" | tr -d ' ')T)"; else echo "$rate"; fi
}
peak() { if [ -s "$work/$1.peak" ]; then sort -n "$work/$1.peak" | tail -1; else echo n/a; fi; }

echo "every completed run: nginx read the whole body before it answered; TLS requests: $(awk '$8 != "-" { print $8 }' \
    "$work/nginx/access.log" | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')"
echo "medians in MiB/s (1 MiB = 1048576 bytes) over $runs rounds; ratio = mode / curl -T (idle);" \
     "peak = the highest VmHWM, MiB; (nT) = n runs ended by the watchdog, left out"
printf '%-6s %-5s %10s %10s %6s %8s' scheme busy stream curl ratio peak
for mode in $modes; do [ "$mode" = stream ] || printf ' %10s %6s %8s' "$mode" ratio peak; done
printf '\n'
for scheme in $bench_schemes; do
    curl_rate=$(bench_median < "$work/$scheme-curl.rate")
    for busy in $bench_busy_levels; do
        printf '%-6s %-5s' "$scheme" "$(bench_busy_label "$busy")"
        for mode in $modes; do
            key=$scheme-$(echo "$busy" | tr / _)-$mode
            rate=$(cell "$key")
            if [ "$mode" = stream ]; then
                printf ' %10s %10s %6s %8s' "$rate" "$curl_rate" "$(bench_ratio "${rate%(*}" "$curl_rate")" "$(peak "$key")"
            else
                printf ' %10s %6s %8s' "$rate" "$(bench_ratio "${rate%(*}" "$curl_rate")" "$(peak "$key")"
            fi
        done
        case $modes in *stream*) ;; *) printf ' %10s' "$curl_rate" ;; esac
        printf '\n'
    done
done
case $modes in
*stream*)
    for scheme in $bench_schemes; do
        idle=$(cell "$scheme-0-stream")
        summary="" verdict=""
        for busy in $bench_busy_levels; do
            [ "$busy" = 0 ] && continue
            r=$(cell "$scheme-$(echo "$busy" | tr / _)-stream")
            r=$(bench_ratio "${r%(*}" "${idle%(*}")
            summary="$summary${summary:+, }$(bench_busy_label "$busy") $r"
            if [ "$busy" = 8/16 ]; then
                verdict=$(awk -v r="$r" 'BEGIN { print (r != "n/a" && r >= 0.8) ? "target met" : "below target" }')
            fi
        done
        echo "$scheme: streamed upload, busy / idle: ${summary:-no busy levels}${verdict:+; at 50 % (target >= 0.8): $verdict}"
    done
    ;;
esac
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
