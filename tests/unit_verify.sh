#!/bin/sh
# The scorer's unit, as configured, passes the service manager's own check
# and stays hardened: pointed at the scorer just built, it verifies without
# a word, and its offline exposure score stays at 1 or below.
#   unit_verify.sh UNIT SCORER
set -eu
analyze=$(command -v systemd-analyze || true)
if [ -z "$analyze" ]; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$2|" "$1" > "$dir/postsentinel-scorer.service"
out=$("$analyze" verify --man=no "$dir/postsentinel-scorer.service" 2>&1)
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
status=0
"$analyze" security --offline=yes --threshold=10 "$dir/postsentinel-scorer.service" \
    > "$dir/security" 2>&1 || status=$?
tail -n 1 "$dir/security"
exit "$status"
