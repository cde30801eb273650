#!/bin/sh
# Upload benchmark: one mesh upload (1 MiB preview + 1 GiB archive, or SIZE_MB) posted to a
# loopback nginx that reads the whole body and throws it away,
#   (a) through the upload manager (streamed body),
#   (b) with curl posting the same body bytes with the same headers,
#   (c) as one QByteArray body through the same manager,
#   (d) the same body bytes as a plain QFile through the same manager (Qt's own device path).
# Usage: bench/upload/run.sh BUILD_DIR [SIZE_MB]
set -eu
build=$(cd "$1" && pwd)
size_mb=${2:-1024}
driver=$build/bin/uploadbench
[ -x "$driver" ] || { echo "build the uploadbench target in $build first" >&2; exit 1; }

work=$(mktemp -d /dev/shm/hivora-upload-bench.XXXXXX 2>/dev/null || mktemp -d)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/body" "$work/home"
chmod 700 "$work/home"
# mirror_request_body makes nginx read the whole body before it answers (a bare "return"
# would answer at once and drop the body while the client is still sending).
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
    log_format timing '\$request_method \$request_uri \$status \$content_length \$request_length \$request_time';
    access_log $work/nginx/access.log timing;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/body;
    fastcgi_temp_path $work/nginx/body;
    uwsgi_temp_path $work/nginx/body;
    scgi_temp_path $work/nginx/body;
    server {
        listen 127.0.0.1:$port;
        client_max_body_size 0;
        client_body_buffer_size 1m;
        location /ajax/_kvlupx {
            mirror /discard;
            mirror_request_body on;
            default_type text/plain;
            return 200 "http://127.0.0.1:$port/hivora/uploaded";
        }
        location = /discard { internal; return 204; }
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1',$port)).close()" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
    sleep 0.05
done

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
body_bytes=$(stat -c %s "$work/body.bin")

run_driver() {
    HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_RUNTIME_DIR=$work/home QT_QPA_PLATFORM=offscreen \
        QT_LOGGING_RULES="*.debug=false" \
        "$driver" "$1" "$port" "$work/preview.jpg" "$work/KelvaraMeshArchiveBench1.zip" "$work/body.bin"
}

line_a=$(run_driver stream)
line_b_secs=$( { /usr/bin/time -f '%e %M' curl -s -o /dev/null -X POST -T "$work/body.bin" \
    -H "Host: 127.0.0.1:$port" -H "Content-Type: multipart/form-data; boundary=$boundary" \
    -H "User-Agent: Hivora 2011" -H "Expect:" "http://127.0.0.1:$port/ajax/_kvlupx?mesh" ; } 2>&1 )
line_c=$(run_driver bytearray)
line_d=$(run_driver qfile)

echo "body: $body_bytes bytes; nginx saw (method uri status content_length request_length seconds):"
sed 's/^/    /' "$work/nginx/access.log"
echo "(a) upload manager, streamed: $line_a"
echo "(b) curl, same body:          ${line_b_secs%% *} s, peak $(( ${line_b_secs##* } / 1024 )) MB"
echo "(c) one QByteArray body:      $line_c"
echo "(d) plain QFile body:         $line_d"
python3 - "$body_bytes" "$line_a" "$line_b_secs" "$line_c" <<'PY'
import sys
size = int(sys.argv[1]) / 1048576.0
a = float(sys.argv[2].split()[1]); b = float(sys.argv[3].split()[0]); c = float(sys.argv[4].split()[1])
print("throughput MB/s: (a) %.0f  (b) %.0f  (c) %.0f;  (a)/(b) = %.2f, (a)/(c) = %.2f" % (size / a, size / b, size / c, b / a, c / a))
PY
