#!/bin/sh
# Extraction benchmark: bench/extract/run.sh BUILD_DIR [RUNS]
# The host's ExtractArchiveFile freezes the host's GUI thread for as long as it takes. Times
# it on two archives made once per run in the run's folder: one stored (zip -0) entry of 1 GiB
# of random bytes, the most an extraction takes on, and 10,000 small stored files (2-6 KB,
# in 50 folders), the most entries it takes on. Each is read once first, so its pages are
# in the cache; each extraction is removed before the next (untimed). Medians over RUNS
# (default 7), after one untimed warm-up extraction; unzip -q on the same archives beside it.
# A third row extracts the 1 GiB archive as an installation does, right after it was written:
# each run a fresh copy (cp), extracted once.
# Target: the 1 GiB entry in under 0.5 s, both ways (reported, not enforced).
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-7}
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a positive number" >&2; exit 1 ;; esac
driver=$build/bin/extractbench
[ -x "$driver" ] || { echo "build the extractbench target in $build first" >&2; exit 1; }
for tool in zip unzip python3; do
    command -v $tool >/dev/null || { echo "extract bench: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/large" "$work/small" "$work/target" "$work/unzip"

head -c 1073741824 /dev/urandom > "$work/large/bench.obj"
(cd "$work/large" && zip -q -0 ../large.zip bench.obj)
rm -f "$work/large/bench.obj"
python3 - "$work/small/small" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    folder = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(2000 + (i * 37) % 4000))
PY
# -D: no folder entries, so the 10,000 files are the archive's 10,000 entries.
(cd "$work/small" && zip -q -0 -r -D ../small.zip small)
rm -rf "$work/small"

echo "extract benchmark: $runs runs each, medians; $(nproc) cores; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %10s %10s %10s %10s %12s\n' archive median min max MiB/s "unzip -q"
for name in large small; do
    archive=$work/$name.zip
    cat "$archive" > /dev/null
    "$driver" "$archive" "$work/target" 1 > /dev/null
    line=$("$driver" "$archive" "$work/target" "$runs")
    field() { echo "$line" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
    : > "$work/unzip.times"
    i=0
    while [ $i -lt "$runs" ]; do
        i=$((i + 1))
        start=$(date +%s.%N)
        unzip -q "$archive" -d "$work/unzip"
        end=$(date +%s.%N)
        echo "$end $start" | awk '{ printf "%.3f\n", $1 - $2 }' >> "$work/unzip.times"
        rm -rf "$work/unzip" && mkdir "$work/unzip"
    done
    unzip_median=$(sort -n "$work/unzip.times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    case $name in large) label="1 GiB stored, 1 file" ;; *) label="10,000 small files" ;; esac
    printf '%-22s %9ss %9ss %9ss %10s %11ss\n' "$label" "$(field median)" "$(field min)" "$(field max)" \
        "$(field MiBps)" "$unzip_median"
    [ "$name" = large ] && large_median=$(field median)
done
# As after a download: the archive's pages just written, the extraction the first of its kind.
: > "$work/fresh.times"
i=0
while [ $i -lt "$runs" ]; do
    i=$((i + 1))
    cp "$work/large.zip" "$work/fresh.zip"
    line=$("$driver" "$work/fresh.zip" "$work/target" 1)
    echo "$line" | tr ' ' '\n' | sed -n 's/^median=//p' >> "$work/fresh.times"
    rm -f "$work/fresh.zip"
done
fresh=$(sort -n "$work/fresh.times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
printf '%-22s %9ss %9ss %9ss\n' "1 GiB, just written" "$fresh" "$(sort -n "$work/fresh.times" | head -1)" \
    "$(sort -n "$work/fresh.times" | tail -1)"
if awk -v m="$large_median" -v f="$fresh" 'BEGIN { exit !(m < 0.5 && f < 0.5) }'; then verdict="target met"
else verdict="below target"; fi
echo "1 GiB stored: $large_median s, just written $fresh s (target < 0.5 s): $verdict"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
