#!/bin/sh
# Splash picture benchmark: bench/splash/run.sh BUILD_DIR
# The peak resident memory of checking a cached 8192×8172 splash picture at start and of
# framing a fetched one, each in a process of its own. Both must stay under 200 MiB.
# No network: everything stays in a temporary folder.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
driver=$build/bin/splashbench
[ -x "$driver" ] || { echo "build the splashbench target in $build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hivora-splashbench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="*.debug=false"
"$driver" make "$work"
"$driver" cached "$work"
"$driver" fetched "$work"
