#!/bin/sh
# The scorer's units, as configured, pass the service manager's own check
# and stay hardened: the service pointed at the scorer just built and its
# socket verify without a word, and the service's offline exposure score
# stays at 1.0 or below.
#   unit_verify.sh BUILDDIR SCORER
set -eu
analyze=$(command -v systemd-analyze || true)
if [ -z "$analyze" ]; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=.*|ExecStart=$2|" "$1/postsentinel-scorer.service" > "$dir/postsentinel-scorer.service"
cp "$1/postsentinel-scorer.socket" "$dir/"
out=$("$analyze" verify --man=no "$dir/postsentinel-scorer.socket" "$dir/postsentinel-scorer.service" 2>&1)
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
status=0
"$analyze" security --offline=yes --threshold=10 "$dir/postsentinel-scorer.service" \
    > "$dir/security" 2>&1 || status=$?
tail -n 1 "$dir/security"
exit "$status"
