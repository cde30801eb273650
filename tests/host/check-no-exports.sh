#!/bin/sh
# The plug-in module makes itself known through its registration record only: it must not
# export a single symbol of its own.
set -e
module=$1
[ -f "$module" ] || { echo "no module at $module"; exit 1; }
exported=$(nm -D --defined-only "$module")
if [ -n "$exported" ]; then
    echo "$module exports symbols:"
    echo "$exported"
    exit 1
fi
echo "$module exports nothing"
