#!/bin/sh
# scripts/demo changes the site's keys of [Hivora] and nothing else: a run of the demo (in a
# build folder of its own, so the user's build/demo is left alone) keeps a foreign key of the
# group and another group, and points the site keys at the port it started the site on.
#   demo-keeps-settings.sh SOURCE_DIR BUILD_DIR
set -eu
source_dir=$1
build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ln -s "$build_dir/bin" "$scratch/bin"
ln -s "$build_dir/plugins" "$scratch/plugins"
conf=$scratch/demo/config/Vantrel/Kelvara.conf
mkdir -p "$(dirname "$conf")"
cat >"$conf" <<'CONF'
[Elsewhere]
Kept=yes

[Hivora]
CommunityHost=old.invalid
CommunityPort=9
DemoProbe=kept
CONF

# The settings are written before the host starts; the host's own outcome is not this test's
# (WebEngine's host cannot open its window on the offscreen platform).
QT_QPA_PLATFORM=offscreen "$source_dir/scripts/demo" "$scratch" --quit-after 1 >"$scratch/out.log" 2>&1 || true
port=$(sed -n 's|^Community site: http://127.0.0.1:\([0-9]*\)/hivora.*|\1|p' "$scratch/out.log")
fail() {
    echo "demo-keeps-settings: $1" >&2
    cat "$conf" >&2
    exit 1
}
[ -n "$port" ] || { cat "$scratch/out.log" >&2; fail "the demo named no port"; }
grep -qx 'DemoProbe=kept' "$conf" || fail "the foreign key of [Hivora] is gone"
grep -qx 'Kept=yes' "$conf" || fail "the other group is gone"
grep -qx 'CommunityHost=127.0.0.1' "$conf" || fail "the site's host is not set"
grep -qx "CommunityPort=$port" "$conf" || fail "the site's port is not $port"
[ "$(grep -c '^CommunityPort=' "$conf")" -eq 1 ] || fail "the site's port is set twice"
echo "demo-keeps-settings: kept, port $port"
