#!/bin/sh
# The plug-in module makes itself known through its registration record only: it must not
# export a single symbol of its own.
set -e
module=$1
[ -f "$module" ] || { echo "no module at $module"; exit 1; }
case "$module" in
    *.dll | *.DLL)
        # A DLL's export table: dumpbin where MSVC is, objdump otherwise (MinGW's, or one that
        # reads PE files). Without a table, objdump prints no "[Ordinal/Name Pointer] Table".
        if command -v dumpbin >/dev/null 2>&1; then
            # One row per export below the "ordinal hint RVA name" header, up to the summary.
            exported=$(dumpbin -nologo -exports "$module" |
                awk '/ordinal +hint +RVA +name/ { table = 1; next }
                     table && /^ *Summary/ { exit }
                     table && $1 ~ /^[0-9]+$/ { print }')
        else
            objdump=objdump
            command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 && objdump=x86_64-w64-mingw32-objdump
            listing=$("$objdump" -p "$module") || { echo "$objdump cannot read $module"; exit 1; }
            exported=$(printf '%s\n' "$listing" |
                awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
                     table && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
                     table && NF == 0 { exit }')
        fi
        ;;
    *)
        exported=$(nm -D --defined-only "$module")
        ;;
esac
if [ -n "$exported" ]; then
    echo "$module exports symbols:"
    echo "$exported"
    exit 1
fi
echo "$module exports nothing"
