#!/bin/sh
# Content registry benchmark: bench/registry/run.sh BUILD_DIR [RUNS]
# The list of installed content with 4,000 and 40,000 items (sources elsewhere, then on the
# community host): loading it, finding every item by source and by digest, saving it; medians
# over RUNS (default 5) and their ratio, which is about 10 when the work grows linearly. No
# network: everything stays in a temporary folder.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
case $runs in '' | *[!0-9]* | 0) echo "RUNS must be a positive number" >&2; exit 1 ;; esac
driver=$build/bin/registrybench
[ -x "$driver" ] || { echo "build the registrybench target in $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-registrybench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="*.debug=false"
echo "registry benchmark: $runs runs each, medians; load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"$driver" "$runs" "$work"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
