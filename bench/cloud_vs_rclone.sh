#!/usr/bin/env bash
# Uploads to an S3-compatible server (s3rver, as the tests use it) by ours
# against `rclone copy --transfers 4`, in one run, alternating the two tools,
# each into a fresh bucket. Prints each case's median wall time, the ratio
# ours/theirs and the peak memory of both.
#
# The rows "full profile run" are the built program as a user runs it:
# `tarnwick --cli run NAME` with a profile written by hand in a fresh APPDATA
# (one_way from a local folder to the bucket, otherwise the defaults). The
# "transport alone" row uploads every file by four threads with no engine.
#
#   bench/cloud_vs_rclone.sh [FILES] [RUNS] [BIG_MIB]     (defaults 2000, 3, 128)
#
# Needs s3rver in the build tree (scripts/install-test-servers.sh) and rclone.
# TARNWICK names another build of the program (to compare before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${CLOUD_BENCH:-build/bench/cloud_bench}
PROGRAM=${TARNWICK:-build/src/tarnwick}
S3RVER=${S3RVER:-build/test-servers/node_modules/.bin/s3rver}
FILES=${1:-2000}
RUNS=${2:-3}
BIG_MIB=${3:-128}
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
export HOME="$work/home"
export DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=
mkdir -p "$APPDATA/Tarnwick" "$XDG_DATA_HOME" "$HOME" "$work/data"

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
# A profile "bench" that copies SRC one way into BUCKET, in a fresh data folder.
write_profile() {  # src bucket
    rm -rf "$APPDATA/Tarnwick"
    mkdir -p "$APPDATA/Tarnwick"
    printf '{"profiles": [{"id": "00000000-0000-4000-8000-0000000000c1", "name": "bench",
      "source": {"type": "local", "path": "%s"},
      "targets": [{"type": "s3", "path": "", "cloud_config": {"bucket": "%s", "region": "us-east-1",
        "endpoint_url": "%s", "access_key": "S3RVER", "secret_key": "S3RVER"}}],
      "sync_mode": "one_way"}]}\n' "$1" "$2" "$endpoint" > "$APPDATA/Tarnwick/profiles.json"
}
# One case: SRC, name, rows file, and how we upload: run (the built program's
# profile run), s3-sync (one engine run inside the bench tool) or s3-put (the
# transport alone, four threads). Each run uses two fresh buckets.
run_case() {
    local src=$1 rows=$3 how=$4 n=0
    : > "$rows"
    for _ in $(seq "$RUNS"); do
        n=$((n + 1))
        peer mkdir "peer:ours-$2-$n"
        peer mkdir "peer:theirs-$2-$n"
        sync 2>/dev/null || true
        if [ "$how" = run ]; then
            write_profile "$src" "ours-$2-$n"
            ours=$(timed "$PROGRAM" --cli run -- bench </dev/null | tail -n 1)
        else
            ours=$(timed "$BENCH" "$how" "$src" "$endpoint" "ours-$2-$n" S3RVER)
        fi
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

run_case "$work/small" small "$work/small.rows" run
report "$FILES files of 4-64 KiB, full run" "$work/small.rows"
run_case "$work/big" big "$work/big.rows" run
report "one $BIG_MIB MiB file, full run" "$work/big.rows"
run_case "$work/small" small-put "$work/small-put.rows" s3-put
report "$FILES files, transport alone" "$work/small-put.rows"
