#!/bin/sh
# Start-up benchmark: bench/startup/run.sh BUILD_DIR [RUNS]
# Starts the host RUNS times (default 5) each way, interleaved, after one unmeasured warm-up
# start of each: with the plug-in, its community pointed at the local site; without any
# plug-in (--no-plugins); and with the plug-in, its community pointed at a loopback port that
# accepts connections and never answers ("silent"). Each run quits by itself (--quit-after,
# STARTUP_QUIT_AFTER seconds, 1.5). Prints the medians of what the host logs
# (KELVARA_HOST_LOG): the module's load and its Initialize() (wall and process CPU
# milliseconds), the main window's first paint (milliseconds since main() began) each way, and
# whether first paint with the silent community is no later than with the answering one:
# nothing on the start-up path may wait on the network. Fails when it is later, or when the
# host never connected to the silent port (then the check proved nothing).
# BENCH_VERBOSE=1 prints every run's figures. Runs on a display of its own (Xvfb) when there
# is one, else on the offscreen platform. Everything stays on the loopback and in a temporary
# folder.
set -eu
bench_name=startup
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/common.sh"

build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
case $runs in '' | *[!0-9]* | 0) bench_die "RUNS must be a positive number" ;; esac
host_bin=$build/bin/kelvara
site_bin=$build/bin/kelvara-community-site
plugin=$build/plugins/Hivora.so
for f in "$host_bin" "$site_bin" "$plugin"; do
    [ -e "$f" ] || bench_die "$f is missing; build $build first"
done
for tool in python3 timeout; do
    command -v $tool >/dev/null || bench_die "$tool is not installed"
done
# Long enough for the first paint and the plug-in's first requests, short for the bench.
quit_after=${STARTUP_QUIT_AFTER:-1.5}

bench_work
work=$bench_dir
site_pid='' silent_pid='' xvfb_pid=''
cleanup() {
    for pid in $site_pid $silent_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    bench_cleanup
}
trap cleanup EXIT
# The servers must not outlive the bench, also when it is cut short (a closed pipe, say).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
       XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" \
       QT_LOGGING_RULES="*.debug=false"
# No session bus: libdbus would try to launch one (see cmake/run-test.sh).
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset KELVARA_BUSY KELVARA_ENABLE_WEB_COMMUNITY HIVORA_BETA_SITE_USERNAME HIVORA_BETA_SITE_PASSWORD

# A real X server paints for real; the server picks its own display number (-displayfd).
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    i=0
    while [ ! -s "$work/display" ]; do
        i=$((i + 1))
        { [ $i -lt 500 ] && kill -0 $xvfb_pid 2>/dev/null; } || { cat "$work/xvfb.log" >&2; bench_die "Xvfb did not start"; }
        sleep 0.01
    done
    display=$(cat "$work/display")
    export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
    platform="Xvfb ($DISPLAY)"
else
    export QT_QPA_PLATFORM=offscreen
    platform="offscreen (no Xvfb)"
fi

# The local site, as scripts/demo starts it: its first line names its port.
mkdir -p "$work/site"
"$site_bin" --port 0 --root "$work/site" >"$work/site.log" 2>"$work/site-errors.log" &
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

# The silent community: accepts every connection, reads nothing, answers nothing, and writes
# one line per connection so the bench can tell the host did try.
python3 -u -c '
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
print(server.getsockname()[1], flush=True)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    print("accepted", flush=True)
' >"$work/silent.log" 2>"$work/silent-errors.log" &
silent_pid=$!
i=0
while [ ! -s "$work/silent.log" ]; do
    { [ $i -lt 300 ] && kill -0 $silent_pid 2>/dev/null; } || { cat "$work/silent-errors.log" >&2; bench_die "the silent listener did not start"; }
    i=$((i + 1))
    sleep 0.1
done
silent_port=$(head -n 1 "$work/silent.log")

# The host's settings name the community; the plug-in reads them as it starts.
point_at() {
    mkdir -p "$XDG_CONFIG_HOME/Vantrel"
    printf '[Hivora]\nCommunityHost=127.0.0.1\nCommunityPort=%s\nCommunityScheme=http\n' "$1" \
        >"$XDG_CONFIG_HOME/Vantrel/Kelvara.conf"
}

# run KIND N: one start of the host, its log in work/logs/KIND-N.log. The plug-in's runs share
# their folders (its cached splash picture among them, which the host shows); the bare host has
# folders of its own, since without the plug-in there would be no splash picture. Each of the
# plug-in's starts is one on a day its splash check is due: its description goes, the picture
# stays, so every start sends a request.
mkdir -p "$work/logs"
run() {
    kind=$1 log=$work/logs/$1-$2.log
    case $kind in
        plugin) point_at "$site_port"; set -- --plugin "$plugin"; folders=$work/kelvara ;;
        silent) point_at "$silent_port"; set -- --plugin "$plugin"; folders=$work/kelvara ;;
        bare) set -- --no-plugins; folders=$work/bare ;;
    esac
    rm -f "$folders"/writable/KelvaraCommunity/splash/*/splashScreen.xml
    status=0
    KELVARA_HOST_LOG=$log timeout -k 5 120 "$host_bin" "$@" --data-dir "$folders/data" \
        --writable-dir "$folders/writable" --quit-after "$quit_after" >"$log.out" 2>&1 || status=$?
    [ $status -eq 0 ] || { cat "$log.out" >&2; bench_die "the host ($kind) ended with status $status"; }
}

echo "start-up benchmark: $runs runs each way, medians, on $platform; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for kind in plugin bare silent; do run $kind warmup; done
n=1
while [ $n -le "$runs" ]; do
    for kind in plugin bare silent; do run $kind $n; done
    n=$((n + 1))
done
connections=$(grep -c '^accepted' "$work/silent.log" || true)

status=0
python3 - "$work/logs" "$runs" "$plugin" "$connections" <<'PY' || status=$?
import json, os, statistics, sys

folder, runs, module, connections = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])

def events(kind, n):
    out = {}
    with open(os.path.join(folder, f"{kind}-{n}.log")) as log:
        for line in log:
            entry = json.loads(line)
            if entry.get("call") == "Host":
                if entry["event"] == "ModuleStartup" and entry["path"] != module:
                    continue
                out.setdefault(entry["event"], entry)
    return out

def column(kind, event, field):
    values = []
    for n in range(1, runs + 1):
        entry = events(kind, n).get(event)
        if entry is None:
            sys.exit(f"startup bench: {kind} run {n} logged no {event}")
        values.append(entry[field])
    return values

def median(values):
    return statistics.median(values)

def spread(values):
    return f"{median(values):8.1f} ms   ({min(values):.1f}-{max(values):.1f})"

rows = [
    ("module load, wall", column("plugin", "ModuleStartup", "loadWallMs")),
    ("module load, CPU", column("plugin", "ModuleStartup", "loadCpuMs")),
    ("Initialize(), wall", column("plugin", "ModuleStartup", "initializeWallMs")),
    ("Initialize(), CPU", column("plugin", "ModuleStartup", "initializeCpuMs")),
]
with_plugin = column("plugin", "FirstPaint", "milliseconds")
bare = column("bare", "FirstPaint", "milliseconds")
silent = column("silent", "FirstPaint", "milliseconds")
rows += [
    ("first paint, with the plug-in", with_plugin),
    ("first paint, without plug-ins", bare),
    ("first paint, silent community", silent),
]
def splashes(kind):
    return sum(1 for n in range(1, runs + 1) if "Splash" in events(kind, n))

if os.environ.get("BENCH_VERBOSE") == "1":
    for name, values in rows:
        print(f"{name:32}" + " ".join(f"{v:.1f}" for v in values))
print(f"{'':32} median   (range)")
for name, values in rows:
    print(f"{name:32}{spread(values)}")
print(f"the plug-in adds {median(with_plugin) - median(bare):.1f} ms to the first paint "
      f"(its splash picture showed in {splashes('plugin')} of {runs} runs, "
      f"{splashes('silent')} of the silent community's)")
# A start that waited on the silent port would be late in every run, by up to a time-out;
# a busy machine delays single runs. Within the answered runs' own spread of their median is
# the same start.
bound = median(with_plugin) + max(with_plugin) - min(with_plugin)
ok = median(silent) <= bound
print(f"silent community: first paint {median(silent):.1f} ms against {median(with_plugin):.1f} ms "
      f"answered (bound {bound:.1f} ms); {connections} connections held unanswered, every run quit by itself: "
      + ("no later, nothing on the start-up path waits on the network" if ok else "LATER"))
if connections == 0:
    sys.exit("startup bench: the host never connected to the silent community; the check proves nothing")
sys.exit(0 if ok else 1)
PY
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
