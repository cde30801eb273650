# What the transfer benchmarks' scripts share; sourced (". bench/common.sh") by
# bench/download/run.sh and bench/upload/run.sh, which set bench_name and call bench_die.
#
# Settable from the environment:
#   BENCH_SCHEMES  the schemes to measure, "http https" unless set
#   BENCH_BUSY     the host's busy levels, "B/P" each or 0 for an idle host, "0 4/16 8/16 12/16"
#   BENCH_TIMEOUT  seconds a driver run may take before its watchdog ends it, 300
#   BENCH_VERBOSE  1 prints every run

bench_die() {
    echo "$bench_name bench: $*" >&2
    exit 1
}

bench_schemes=${BENCH_SCHEMES:-http https}
bench_busy_levels=${BENCH_BUSY:-0 4/16 8/16 12/16}
bench_timeout=${BENCH_TIMEOUT:-300}

bench_check_settings() {
    for scheme in $bench_schemes; do
        case $scheme in http | https) ;; *) bench_die "BENCH_SCHEMES: $scheme is neither http nor https" ;; esac
    done
    for busy in $bench_busy_levels; do
        [ "$busy" = 0 ] && continue
        b=${busy%/*} p=${busy#*/}
        case $b$p in '' | *[!0-9]*) bench_die "BENCH_BUSY: $busy is not B/P" ;; esac
        [ "$b" -gt 0 ] && [ "$p" -gt "$b" ] || bench_die "BENCH_BUSY: $busy needs 0 < B < P"
    done
    case $bench_timeout in '' | *[!0-9]* | 0) bench_die "BENCH_TIMEOUT must be a positive number of seconds" ;; esac
    # timeout(1) is the watchdog: a transfer the busy host starves must not hang the whole run.
    for tool in nginx curl openssl python3 timeout; do
        command -v $tool >/dev/null || bench_die "$tool is not installed"
    done
}

# "0" reads "idle", "8/16" reads "50 %".
bench_busy_label() {
    if [ "$1" = 0 ]; then echo idle; else awk -v b="${1%/*}" -v p="${1#*/}" 'BEGIN { printf "%d %%\n", b * 100 / p }'; fi
}

# The folder of the run: the certificate, the servers' files and the drivers' home.
bench_work() {
    bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/hivora-$bench_name-bench.XXXXXX")
    mkdir -p "$bench_dir/nginx" "$bench_dir/home/config" "$bench_dir/home/data" "$bench_dir/home/cache" \
             "$bench_dir/home/runtime"
    chmod 700 "$bench_dir/home/runtime"
}

bench_nginx_pid=
bench_cleanup() {
    if [ -n "$bench_nginx_pid" ]; then
        kill "$bench_nginx_pid" 2>/dev/null || true
        wait "$bench_nginx_pid" 2>/dev/null || true
    fi
    [ -n "${bench_dir:-}" ] && rm -rf "$bench_dir"
}
bench_traps() {
    trap bench_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

bench_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A throw-away authority for 127.0.0.1, valid for a day, in the run's folder (removed with it):
# bench_dir/tls/cert.pem, which curl and the drivers trust for the run only, and its key.
bench_certificate() {
    mkdir -p "$bench_dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout "$bench_dir/tls/key.pem" \
        -out "$bench_dir/tls/cert.pem" -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        2> "$bench_dir/tls/openssl.log" || { cat "$bench_dir/tls/openssl.log" >&2; bench_die "openssl req failed"; }
    bench_ca=$bench_dir/tls/cert.pem
}

# The nginx directives every bench server shares: its files in the run's folder, one worker,
# plain HTTP on bench_http_port, TLS (HTTP/1.1) on bench_https_port, and an access log of
# what each request moved ($request_length: line, headers and the body bytes read) and how
# ($ssl_protocol: "-" for plain HTTP). Prints the head of nginx.conf up to and including the
# server block's opening; the caller adds its locations and closes both blocks.
bench_nginx_head() {
    bench_http_port=$(bench_free_port)
    bench_https_port=$(bench_free_port)
    while [ "$bench_https_port" = "$bench_http_port" ]; do bench_https_port=$(bench_free_port); done
    n=$bench_dir/nginx
    cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    log_format bench '\$server_port \$request_method \$request_uri \$status \$content_length \$request_length \$bytes_sent \$ssl_protocol';
    access_log $n/access.log bench;
    client_body_temp_path $n/body;
    proxy_temp_path $n/proxy;
    fastcgi_temp_path $n/fastcgi;
    uwsgi_temp_path $n/uwsgi;
    scgi_temp_path $n/scgi;
    ssl_certificate $bench_dir/tls/cert.pem;
    ssl_certificate_key $bench_dir/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    server {
        listen 127.0.0.1:$bench_http_port;
        listen 127.0.0.1:$bench_https_port ssl;
        log_not_found off;
CONF
}

# The server's upload locations, for a body of BODY_BYTES: nginx answers an upload only once
# it has read the whole body. mirror_request_body holds the request until then, and with no
# "return" the content phase runs after it, finds no file (in bench_dir/nginx/empty) and
# answers through error_page with the site's address. (A "return" would answer at once and
# drop the rest of the body while the client is still sending.) The buffer holds a whole
# body, so the server never writes it out.
bench_nginx_upload_locations() { # BODY_BYTES
    mkdir -p "$bench_dir/nginx/empty"
    cat <<CONF
        location /ajax/_kvlupx {
            root $bench_dir/nginx/empty;
            client_max_body_size 0;
            client_body_buffer_size $(($1 / 1024 + 64))k;
            mirror /discard;
            mirror_request_body on;
            error_page 404 405 =200 @uploaded;
        }
        location = /discard { internal; return 204; }
        location @uploaded {
            default_type text/plain;
            return 200 "\$scheme://127.0.0.1:\$server_port/hivora/uploaded";
        }
CONF
}

# Starts nginx on bench_dir/nginx/nginx.conf and waits until both ports answer.
bench_nginx_start() {
    : > "$bench_dir/nginx/access.log"
    nginx -p "$bench_dir/nginx" -c "$bench_dir/nginx/nginx.conf" -e "$bench_dir/nginx/error.log" 2>/dev/null &
    bench_nginx_pid=$!
    for port in $bench_http_port $bench_https_port; do
        i=0
        until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null; do
            i=$((i + 1))
            [ $i -lt 100 ] || { cat "$bench_dir/nginx/error.log" >&2; bench_die "nginx did not start"; }
            sleep 0.1
        done
    done
}

bench_port() { if [ "$1" = https ]; then echo "$bench_https_port"; else echo "$bench_http_port"; fi; }
bench_base() { echo "$1://127.0.0.1:$(bench_port "$1")"; }

# The environment of a driver run: a home of its own, no proxies, the scheme and, for HTTPS,
# the authority it trusts.
bench_environment() {
    export HOME="$bench_dir/home" XDG_CONFIG_HOME="$bench_dir/home/config" XDG_DATA_HOME="$bench_dir/home/data" \
           XDG_CACHE_HOME="$bench_dir/home/cache" XDG_RUNTIME_DIR="$bench_dir/home/runtime" \
           QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="*.debug=false" HIVORA_BENCH_CA="$bench_ca"
    unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
    unset CURL_HOME WGETRC KELVARA_BUSY HIVORA_BENCH_SCHEME
}

# bench_drive SCHEME BUSY OUT DRIVER ARGS...: one driver run under its watchdog, its line in
# OUT, its errors in OUT.err. Returns the driver's status, 124 when the watchdog ended it.
bench_drive() {
    scheme=$1 busy=$2 out=$3
    shift 3
    if [ "$busy" = 0 ]; then
        HIVORA_BENCH_SCHEME=$scheme timeout -k 5 "$bench_timeout" "$@" > "$out" 2> "$out.err"
    else
        HIVORA_BENCH_SCHEME=$scheme KELVARA_BUSY=$busy timeout -k 5 "$bench_timeout" "$@" > "$out" 2> "$out.err"
    fi
}

# The number of lines of the access log, and its line N once nginx has written it (it logs a
# request whose client went away as soon as it notices, which may be a moment later).
bench_log_lines() { wc -l < "$bench_dir/nginx/access.log" | tr -d ' '; }
bench_log_line() {
    i=0
    while [ "$(bench_log_lines)" -lt "$1" ] && [ $i -lt 50 ]; do
        i=$((i + 1))
        sleep 0.1
    done
    sed -n "${1}p" "$bench_dir/nginx/access.log"
}

# A field of a driver's "name=value" line.
bench_field() { echo "$1" | sed -n "s/.* $2=\([^ ]*\).*/\1/p;s/^$2=\([^ ]*\).*/\1/p" | head -1; }

# The median of the numbers on standard input, one a line; n/a for none.
bench_median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
                                       else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A / B to two places; n/a when either is missing.
bench_ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f\n", a / b; else print "n/a" }'
}
