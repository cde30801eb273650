#!/bin/sh
# Download benchmark: bench/download/run.sh BUILD_DIR [RUNS]
# A local nginx serves two archives of about 64 MiB and 1 GiB, each with Repr-Digest
# (SHA-256), ETag and Accept-Ranges, over HTTP and over HTTPS (TLS, HTTP/1.1, a throw-away
# certificate the clients trust for the run only). Each archive is what the site serves: a
# stored zip (zip -0) of a metadata.xml naming a mesh and the mesh, bench.obj, of random bytes
# (made once per run from /dev/urandom, in the run's folder), so every manager run installs
# what it fetched. Each is fetched RUNS times (default 3), interleaved within every round, by
# the download manager (downloadbench, through a real page click) at every busy level of the
# host's GUI thread (BENCH_BUSY, see bench/common.sh: idle, 25, 50 and 75 % of every 16 ms),
# and, once a round (they have no host), by curl -o /dev/null (the network-only limit and the
# reference of the ratio), curl -o FILE, wget -O FILE (if installed) and the equal-work peer:
# curl -s URL | tee FILE | sha256sum, then unzip -q FILE into a folder (the manager's work: the
# file, its hash, its content unpacked). The 1 GiB archive is fetched by an idle host only
# unless DOWNLOAD_LARGE_BUSY=1.
# Prints median throughputs in MiB/s, the ratio manager / curl -o /dev/null, the manager's
# peak resident memory, its busy/idle ratio; then the installation: click to "Download
# completed.", click to installed (the host's Create > Mesh menu has the mesh), click to
# settled (the manager back in the event loop), the host's own ExtractArchiveFile time (its
# log), the bytes the manager's process wrote per byte downloaded (/proc/self/io write_bytes),
# and beside them curl -o FILE's and the peer's total seconds; and whether each size meets its
# targets (idle).
# A missed target is reported, not an error; a failed or short transfer is, and so is an
# HTTPS run that was not TLS or an installation that failed. A run its watchdog ends
# (BENCH_TIMEOUT) is reported with the bytes nginx had sent, and left out of the medians.
# DOWNLOAD_SIZES picks the archives ("64m", "1g"; both by default).
# DOWNLOAD_RATE (nginx's limit_rate, e.g. 12500k for 100 Mbit/s) caps each answer's rate; the
# table's gui column gives the host's GUI-thread CPU seconds per GiB downloaded, click to
# completed (idle host only).
# DOWNLOADBENCH_MODE=reply hands the reply over without the web engine, =request has the
# manager send the request itself (read on the network thread);
# BENCH_VERBOSE=1 prints every run.
set -eu
bench_name=download
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/common.sh"

build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-3}
case $runs in '' | *[!0-9]* | 0) bench_die "RUNS must be a positive number" ;; esac
driver="$build/bin/downloadbench"
[ -x "$driver" ] || bench_die "$driver not built"
bench_check_settings
have_wget=
command -v wget >/dev/null && have_wget=1

bench_work
bench_traps
bench_certificate
work=$bench_dir
mkdir -p "$work/www" "$work/out"
for tool in zip unzip sha256sum tee; do
    command -v $tool >/dev/null || bench_die "$tool is not installed"
done
# An archive as the site serves a mesh: metadata.xml and the mesh, stored, at the top level.
# The mesh is 4 KiB short of the nominal size: an extraction takes on 1 GiB at most in all.
make_archive() { # NAME NOMINAL_BYTES
    mkdir -p "$work/src"
    head -c $(($2 - 4096)) /dev/urandom > "$work/src/bench.obj"
    printf '<metadata><type>mesh</type><name>bench.obj</name></metadata>\n' > "$work/src/metadata.xml"
    (cd "$work/src" && zip -q -0 -X "$work/www/$1" metadata.xml bench.obj) || bench_die "zip failed for $1"
    rm -rf "$work/src"
    echo "$1:$(wc -c < "$work/www/$1" | tr -d ' ')"
}
# DOWNLOAD_SIZES: "64m 1g" (default), or either alone.
files=
for size in ${DOWNLOAD_SIZES:-64m 1g}; do
    case $size in
    64m) files="$files $(make_archive file64m.zip 67108864)" ;;
    1g) files="$files $(make_archive file1g.zip 1073741824)" ;;
    *) bench_die "DOWNLOAD_SIZES takes 64m and 1g" ;;
    esac
done
cat > "$work/page.template" <<HTML
<html><body><a id="download" href="/PATH">download</a></body></html>
HTML

locations=
for entry in $files; do
    file=${entry%%:*}
    digest=$(openssl dgst -sha256 -binary "$work/www/$file" | openssl base64 -A)
    [ -n "$digest" ] || bench_die "could not hash $file"
    echo "$digest" > "$work/$file.digest"
    # add_header in a location replaces, not extends, inherited ones: there are none above.
    locations="$locations
        location = /$file { add_header Repr-Digest \"sha-256=:$digest:\" always; }"
done

{
    bench_nginx_head
    cat <<CONF
        types { text/html html; application/zip zip; }
        sendfile on;
        tcp_nopush on;
        etag on;
        ${DOWNLOAD_RATE:+limit_rate $DOWNLOAD_RATE;}
        root $work/www;$locations
    }
}
CONF
} > "$work/nginx/nginx.conf"
bench_nginx_start

curl_tls() { curl -q -s -S --cacert "$bench_ca" "$@"; }

# The headers the manager relies on: a wrong set-up would measure a different code path.
for scheme in $bench_schemes; do
    for entry in $files; do
        file=${entry%%:*}
        url="$(bench_base "$scheme")/$file"
        curl_tls -I "$url" | tr -d '\r' > "$work/headers.txt" || bench_die "$url: no answer"
        grep -qix "repr-digest: sha-256=:$(cat "$work/$file.digest"):" "$work/headers.txt" ||
            bench_die "$file: no or wrong Repr-Digest"
        grep -qix 'accept-ranges: bytes' "$work/headers.txt" || bench_die "$file: no Accept-Ranges: bytes"
        grep -qi '^etag: "' "$work/headers.txt" || bench_die "$file: no ETag"
        code=$(curl_tls -o /dev/null -r 1-2 -w '%{http_code}' "$url")
        [ "$code" = 206 ] || bench_die "$file: a range request answered $code, not 206"
    done
done
bench_environment

# Checks the access log's lines since line MARK: every request on the scheme's port over the
# scheme. Sets sent to the bytes nginx sent for PATH (headers included).
check_log() { # MARK SCHEME PATH WHAT
    log_scheme=$2 log_path=$3 log_what=$4
    # nginx logs a request whose client went away as soon as it notices, a moment later.
    i=0
    while ! sed -n "$(($1 + 1)),\$p" "$work/nginx/access.log" | grep -q " $log_path "; do
        i=$((i + 1))
        [ $i -lt 50 ] || break
        sleep 0.1
    done
    sent=0
    sed -n "$(($1 + 1)),\$p" "$work/nginx/access.log" > "$work/run.log"
    # port method uri status content_length request_length bytes_sent ssl_protocol
    while read -r port _ uri _ _ _ bytes protocol; do
        [ "$port" = "$(bench_port "$log_scheme")" ] || bench_die "$log_what: nginx saw $uri on port $port"
        if [ "$log_scheme" = https ]; then
            case $protocol in TLSv1.2 | TLSv1.3) ;; *) bench_die "$log_what: $uri not over TLS ($protocol)" ;; esac
        else
            [ "$protocol" = - ] || bench_die "$log_what: plain HTTP expected, nginx saw $protocol"
        fi
        [ "$uri" = "$log_path" ] && sent=$((sent + bytes))
    done < "$work/run.log"
}

# Prints MiB/s; curl's own figure, which leaves out its start-up, as wget's does.
run_curl() { # URL OUTPUT EXPECTED_BYTES
    result=$(curl_tls -f -o "$2" -w '%{size_download} %{speed_download}' --max-time "$bench_timeout" "$1") ||
        bench_die "curl -o $2 failed"
    [ "${result%% *}" = "$3" ] || bench_die "curl -o $2 got ${result%% *} of $3 bytes"
    echo "${result#* }" | awk '{ printf "%.1f\n", $1 / 1048576 }'
}

# wget's own rate is in binary units with three significant digits.
run_wget() { # URL OUTPUT EXPECTED_BYTES
    LC_ALL=C wget --no-config --ca-certificate="$bench_ca" --timeout="$bench_timeout" --progress=dot:giga \
        -O "$2" "$1" 2> "$work/wget.log" || { cat "$work/wget.log" >&2; bench_die "wget failed"; }
    got=$(wc -c < "$2" | tr -d ' ')
    [ "$got" = "$3" ] || bench_die "wget got $got of $3 bytes"
    sed -n "s/.*(\([0-9.]*\) \([KMG]*B\)\/s) - .* saved \[.*/\1 \2/p" "$work/wget.log" | tail -1 |
        awk '{ f = ($2 == "GB") ? 1024 : ($2 == "MB") ? 1 : ($2 == "KB") ? 1 / 1024 : 1 / 1048576
               printf "%.1f\n", $1 * f }' > "$work/wget.rate"
    [ -s "$work/wget.rate" ] || { cat "$work/wget.log" >&2; bench_die "no rate in wget's output"; }
    cat "$work/wget.rate"
}

run_manager() { # SCHEME BUSY FILE EXPECTED_BYTES KEY
    what="the manager's run $round of $3 over $1, busy $2"
    community="$work/community"
    rm -rf "$community"
    mkdir -p "$community"
    mark=$(bench_log_lines)
    # The host's own log: its ExtractArchiveFile time, the host's share of the installation.
    rm -f "$work/host.log"
    export KELVARA_HOST_LOG="$work/host.log"
    bench_drive "$1" "$2" "$work/run.out" "$driver" "${DOWNLOADBENCH_MODE:-page}" "$(bench_port "$1")" "/$3" \
        "$community" && rc=0 || rc=$?
    unset KELVARA_HOST_LOG
    rm -rf "$community"
    case $rc in
    0) ;;
    124 | 137)
        check_log "$mark" "$1" "/$3" "$what"
        echo "$sent" >> "$work/$5.timeouts"
        echo "  $what: ended by the watchdog after $bench_timeout s; nginx had sent" \
             "$(awk -v b="$sent" 'BEGIN { printf "%.1f", b / 1048576 }') of $(($4 / 1048576)) MiB"
        return
        ;;
    *) cat "$work/run.out" "$work/run.out.err" >&2; bench_die "$what failed (status $rc)" ;;
    esac
    check_log "$mark" "$1" "/$3" "$what"
    line=$(cat "$work/run.out")
    [ "$(bench_field "$line" bytes)" = "$4" ] || bench_die "$what: the manager saved $(bench_field "$line" bytes) of $4 bytes"
    [ "$(bench_field "$line" scheme)" = "$1" ] || bench_die "$what: the driver ran over $(bench_field "$line" scheme)"
    [ "$(bench_field "$line" busy)" = "$2" ] || bench_die "$what: the driver ran busy $(bench_field "$line" busy)"
    seconds=$(bench_field "$line" seconds)
    # The first stretch comes one period after the start: a shorter download may see none.
    [ "$2" = 0 ] || awk -v n="$(bench_field "$line" stretches)" -v s="$seconds" -v p="${2#*/}" \
        'BEGIN { exit !(n > 0 || s * 1000 < 2 * p) }' || bench_die "$what: the busy load never ran: $line"
    manager=$(bench_field "$line" MBps)
    peak=$(bench_field "$line" peakMB)
    installed=$(bench_field "$line" installed)
    written=$(bench_field "$line" written)
    [ -n "$manager" ] && [ -n "$peak" ] && [ -n "$installed" ] && [ -n "$written" ] ||
        bench_die "unexpected driver output: $line"
    echo "$manager" >> "$work/$5.rate"
    echo "$peak" >> "$work/$5.peak"
    echo "$seconds" >> "$work/$5.completed"
    echo "$installed" >> "$work/$5.installed"
    bench_field "$line" settled >> "$work/$5.settled"
    bench_field "$line" hostExtractMs >> "$work/$5.extractms"
    awk -v c="$(bench_field "$line" guiCpu)" -v b="$4" 'BEGIN { if (c >= 0) printf "%.3f\n", c * 1073741824 / b }' \
        >> "$work/$5.guicpu"
    awk -v w="$written" -v b="$4" 'BEGIN { if (w >= 0) printf "%.2f\n", w / b }' >> "$work/$5.writes"
    [ -z "${BENCH_VERBOSE:-${DOWNLOADBENCH_VERBOSE:-}}" ] || echo "  $what: $line" >&2
}

# The manager's work without a host: the file written while its hash is taken from the same
# stream, then its content unpacked. Prints the total seconds.
run_peer() { # URL EXPECTED_BYTES
    rm -rf "$work/out/peer" "$work/out/peer.zip"
    start=$(date +%s.%N)
    curl_tls -f --max-time "$bench_timeout" "$1" | tee "$work/out/peer.zip" | sha256sum > "$work/out/peer.sha256"
    unzip -q "$work/out/peer.zip" -d "$work/out/peer" || bench_die "unzip failed on the peer's file"
    end=$(date +%s.%N)
    got=$(wc -c < "$work/out/peer.zip" | tr -d ' ')
    [ "$got" = "$2" ] || bench_die "curl | tee | sha256sum got $got of $2 bytes"
    [ -f "$work/out/peer/bench.obj" ] || bench_die "the peer's unzip left no bench.obj"
    rm -rf "$work/out/peer" "$work/out/peer.zip"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

# Seconds, for the installation table: curl -o FILE's, from its own rate.
seconds_of() { # MIBPS BYTES
    awk -v r="$1" -v b="$2" 'BEGIN { if (r == "n/a" || r <= 0) print "n/a"; else printf "%.3f\n", b / 1048576 / r }'
}

# 100 MB, as the driver reports KiB / 1024.
peak_limit=95.4

echo "download benchmark: nginx on 127.0.0.1:$bench_http_port (HTTP) and :$bench_https_port (HTTPS), $runs" \
     "rounds, $(nproc) cores; a round: the manager at each busy level, curl -o /dev/null, curl -o file," \
     "wget -O file, curl | tee file | sha256sum + unzip -q; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$have_wget" ] || echo "wget is not installed: its column reads n/a"
for entry in $files; do
    file=${entry%%:*}
    expected=${entry#*:}
    levels=$bench_busy_levels
    case $file in file1g.zip) [ "${DOWNLOAD_LARGE_BUSY:-}" = 1 ] || levels=0 ;; esac
    sed "s|/PATH|/$file|" "$work/page.template" > "$work/www/index.html"
    round=0
    while [ $round -lt "$runs" ]; do
        round=$((round + 1))
        for scheme in $bench_schemes; do
            url="$(bench_base "$scheme")/$file"
            for busy in $levels; do
                run_manager "$scheme" "$busy" "$file" "$expected" "$file-$scheme-$(echo "$busy" | tr / _)"
            done
            run_curl "$url" /dev/null "$expected" >> "$work/$file-$scheme-null.rate"
            # Removed at once, so its dirty pages are dropped rather than written back during the next fetch.
            run_curl "$url" "$work/out/curl.zip" "$expected" >> "$work/$file-$scheme-file.rate"
            rm -f "$work/out/curl.zip"
            run_peer "$url" "$expected" >> "$work/$file-$scheme-peer.seconds"
            if [ -n "$have_wget" ]; then
                run_wget "$url" "$work/out/wget.zip" "$expected" >> "$work/$file-$scheme-wget.rate"
                rm -f "$work/out/wget.zip"
            fi
        done
    done
done

median_of() { if [ -s "$work/$1.rate" ]; then bench_median < "$work/$1.rate"; else echo n/a; fi; }
# A manager's cell: the median MiB/s, with how many runs the watchdog ended.
cell() {
    rate=$(median_of "$1")
    if [ -s "$work/$1.timeouts" ]; then echo "$rate($(wc -l < "$work/$1.timeouts" | tr -d ' ')T)"; else echo "$rate"; fi
}

echo "every request over the scheme it was meant for; TLS requests: $(awk '$8 != "-" { print $8 }' \
    "$work/nginx/access.log" | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')"
echo "medians in MiB/s (1 MiB = 1048576 bytes); ratio = manager / curl -o /dev/null (idle, same scheme);" \
     "peak = manager's VmHWM, highest over the runs, in MiB; (nT) = n runs ended by the watchdog, left out"
printf '%-6s %-6s %-5s %10s %10s %6s %9s %10s %10s\n' size scheme busy manager "curl>null" ratio "peak MiB" \
    "curl>file" "wget>file"
: > "$work/targets.txt"
for entry in $files; do
    file=${entry%%:*}
    case $file in file64m.zip) size="64 MiB" target=0.7 ;; *) size="1 GiB" target=0.8 ;; esac
    levels=$bench_busy_levels
    case $file in file1g.zip) [ "${DOWNLOAD_LARGE_BUSY:-}" = 1 ] || levels=0 ;; esac
    for scheme in $bench_schemes; do
        null=$(median_of "$file-$scheme-null")
        summary=
        for busy in $levels; do
            key=$file-$scheme-$(echo "$busy" | tr / _)
            manager=$(cell "$key")
            peak=n/a
            [ -s "$work/$key.peak" ] && peak=$(sort -n "$work/$key.peak" | tail -1)
            ratio=$(bench_ratio "${manager%(*}" "$null")
            to_file="" wget_rate=""
            if [ "$busy" = 0 ]; then
                to_file=$(median_of "$file-$scheme-file")
                wget_rate=$(median_of "$file-$scheme-wget")
                idle=${manager%(*}
                if awk -v r="$ratio" -v t="$target" -v p="$peak" -v l="$peak_limit" \
                    'BEGIN { exit !(r != "n/a" && r >= t && p != "n/a" && p < l) }'; then
                    verdict="target met"
                else
                    verdict="below target"
                fi
                echo "$size over $scheme: ratio $ratio (target >= $target), peak $peak MiB (target < 100 MB =" \
                     "$peak_limit MiB): $verdict" >> "$work/targets.txt"
            else
                summary="$summary${summary:+, }$(bench_busy_label "$busy") $(bench_ratio "${manager%(*}" "${idle:-}")"
            fi
            printf '%-6s %-6s %-5s %10s %10s %6s %9s %10s %10s\n' "$size" "$scheme" "$(bench_busy_label "$busy")" \
                "$manager" "$null" "$ratio" "$peak" "$to_file" "$wget_rate"
        done
        [ -z "$summary" ] || echo "$size over $scheme: manager, busy / idle: $summary" >> "$work/targets.txt"
    done
done

# The installation: medians in seconds from the click (or the request).
median_file() { if [ -s "$work/$1" ]; then sort -n "$work/$1" | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; else echo n/a; fi; }
echo "installation, medians in seconds from the click: completed = \"Download completed.\", installed = the" \
     "mesh in the host's menu, settled = the manager back in the event loop; extract = the host's ExtractArchiveFile" \
     "(its log), ms; writes = bytes the manager's process wrote per byte downloaded; curl>file and peer (curl | tee" \
     "file | sha256sum, then unzip -q) in seconds; gui = the GUI thread's CPU seconds per GiB, click to completed" \
     "(target <= 0.5 at 100 Mbit/s: DOWNLOAD_RATE=12500k)"
printf '%-6s %-6s %-5s %9s %9s %8s %9s %9s %7s %10s %8s %6s\n' size scheme busy completed installed "inst/com" \
    settled "extract" writes "curl>file" peer gui
for entry in $files; do
    file=${entry%%:*}
    bytes=${entry#*:}
    case $file in file64m.zip) size="64 MiB" ;; *) size="1 GiB" ;; esac
    levels=$bench_busy_levels
    case $file in file1g.zip) [ "${DOWNLOAD_LARGE_BUSY:-}" = 1 ] || levels=0 ;; esac
    for scheme in $bench_schemes; do
        curl_file=$(seconds_of "$(median_of "$file-$scheme-file")" "$bytes")
        peer=$(median_file "$file-$scheme-peer.seconds")
        summary=
        for busy in $levels; do
            key=$file-$scheme-$(echo "$busy" | tr / _)
            completed=$(median_file "$key.completed")
            installed=$(median_file "$key.installed")
            ratio=$(bench_ratio "$installed" "$completed")
            to_file="" peer_cell=""
            if [ "$busy" != 0 ]; then
                # As rates: the idle host's time over the busy one's.
                summary="$summary${summary:+, }$(bench_busy_label "$busy") $(bench_ratio "${idle_installed:-}" "$installed")"
            else
                idle_installed=$installed
                to_file=$curl_file peer_cell=$peer
                case $file in
                file1g.zip)
                    # As rates: installed at least 0.8 of curl -o file's, and ahead of the peer.
                    share=$(bench_ratio "$curl_file" "$installed")
                    if awk -v s="$share" -v i="$installed" -v p="$peer" \
                        'BEGIN { exit !(s != "n/a" && s >= 0.8 && p != "n/a" && i < p) }'; then
                        verdict="targets met"
                    else
                        verdict="below target"
                    fi
                    echo "$size over $scheme: installed at $share of curl -o file's rate (target >= 0.8), $installed s" \
                         "against the peer's $peer s (target: ahead): $verdict" >> "$work/targets.txt"
                    ;;
                *)
                    if awk -v r="$ratio" 'BEGIN { exit !(r != "n/a" && r <= 1.5) }'; then verdict="target met"
                    else verdict="below target"; fi
                    echo "$size over $scheme: installed / completed $ratio (target <= 1.5): $verdict" \
                        >> "$work/targets.txt"
                    ;;
                esac
            fi
            printf '%-6s %-6s %-5s %9s %9s %8s %9s %9s %7s %10s %8s %6s\n' "$size" "$scheme" \
                "$(bench_busy_label "$busy")" "$completed" "$installed" "$ratio" "$(median_file "$key.settled")" \
                "$(median_file "$key.extractms")" "$(median_file "$key.writes")" "$to_file" "$peer_cell" \
                "$(median_file "$key.guicpu")"
        done
        [ -z "$summary" ] || echo "$size over $scheme: click to installed, busy / idle (as rates): $summary" \
            >> "$work/targets.txt"
    done
done
cat "$work/targets.txt"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
