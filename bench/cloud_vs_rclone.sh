#!/usr/bin/env bash
# Uploads to an S3-compatible server (s3rver, as the tests use it) by a profile
# run of ours against `rclone copy --transfers 4`, in one run, alternating the
# two tools, each into a fresh bucket. Prints each case's median wall time,
# the ratio ours/theirs and the peak memory of both.
#
#   bench/cloud_vs_rclone.sh [FILES] [RUNS] [BIG_MIB]     (defaults 2000, 3, 256)
#
# Needs s3rver in the build tree (scripts/install-test-servers.sh) and rclone.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${CLOUD_BENCH:-build/bench/cloud_bench}
S3RVER=${S3RVER:-build/test-servers/node_modules/.bin/s3rver}
FILES=${1:-2000}
RUNS=${2:-3}
BIG_MIB=${3:-256}
command -v rclone >/dev/null || { echo "rclone is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$S3RVER" ] || { echo "s3rver is missing (scripts/install-test-servers.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cloud-vs-rclone-XXXXXX")
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export APPDATA="$work/appdata"
# A deleting run moves local files to the freedesktop trash under XDG_DATA_HOME:
# keep that trash in the work folder, not in the user's own.
export XDG_DATA_HOME="$work/xdg-data"
mkdir -p "$APPDATA" "$XDG_DATA_HOME" "$work/data"

# Without the legacy provider, Node 20 fails every truncated listing.
NODE_OPTIONS=--openssl-legacy-provider "$S3RVER" -d "$work/data" -a 127.0.0.1 -p 0 --no-vhost-buckets \
    > "$work/s3rver.log" 2>&1 &
server=$!
for _ in $(seq 300); do
    port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/s3rver.log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "${port:-}" ] || { echo "s3rver did not start:" >&2; cat "$work/s3rver.log" >&2; exit 1; }
endpoint="http://127.0.0.1:$port"
cat > "$work/rclone.conf" <<EOF
[peer]
type = s3
provider = Other
access_key_id = S3RVER
secret_access_key = S3RVER
endpoint = $endpoint
force_path_style = true
EOF
# rclone 1.60's s3 backend fails every call while AWS_CA_BUNDLE is set.
peer() { env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" "$@"; }

timed() { "$BENCH" time -- "$@" 2>>"$work/errors.log"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # name, file of "ours_s ours_kib theirs_s theirs_kib" rows
    local ours theirs mem_ours mem_theirs
    ours=$(cut -d' ' -f1 "$2" | median); theirs=$(cut -d' ' -f3 "$2" | median)
    mem_ours=$(cut -d' ' -f2 "$2" | median); mem_theirs=$(cut -d' ' -f4 "$2" | median)
    awk -v n="$1" -v a="$ours" -v b="$theirs" -v ma="$mem_ours" -v mb="$mem_theirs" \
        'BEGIN { printf "%-34s ours %8.3f s  rclone %8.3f s  ratio %5.2f   peak ours %7.1f MiB  rclone %7.1f MiB\n", n, a, b, a / b, ma / 1024, mb / 1024 }'
}
# One case: SRC, name, rows file, and how we upload: s3-sync (a profile run,
# which writes each file to a temporary name and renames it into place) or
# s3-put (the transport alone, four threads). Each run uses two fresh buckets.
run_case() {
    local src=$1 rows=$3 how=$4 n=0
    : > "$rows"
    for _ in $(seq "$RUNS"); do
        n=$((n + 1))
        peer mkdir "peer:ours-$2-$n"
        peer mkdir "peer:theirs-$2-$n"
        sync 2>/dev/null || true
        ours=$(timed "$BENCH" "$how" "$src" "$endpoint" "ours-$2-$n" S3RVER)
        theirs=$(timed env -u AWS_CA_BUNDLE rclone --config "$work/rclone.conf" copy --transfers 4 \
            "$src" "peer:theirs-$2-$n")
        echo "$ours $theirs" >> "$rows"
        local a b
        a=$(peer lsf -R --fast-list --files-only "peer:ours-$2-$n" | wc -l)
        b=$(peer lsf -R --fast-list --files-only "peer:theirs-$2-$n" | wc -l)
        [ "$a" = "$b" ] || echo "WARNING: ours uploaded $a files, rclone $b" >&2
    done
}

echo "making $FILES files of 4-64 KiB and one file of $BIG_MIB MiB..."
"$BENCH" make-files "$work/small" "$FILES" 4 64
mkdir -p "$work/big"
"$BENCH" big-file "$work/big/big.bin" "$BIG_MIB"

run_case "$work/small" small "$work/small.rows" s3-sync
report "$FILES files of 4-64 KiB" "$work/small.rows"
run_case "$work/big" big "$work/big.rows" s3-sync
report "one $BIG_MIB MiB file" "$work/big.rows"
run_case "$work/small" small-put "$work/small-put.rows" s3-put
report "$FILES files, transport alone" "$work/small-put.rows"
