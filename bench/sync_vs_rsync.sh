#!/usr/bin/env bash
# Our engine against rsync (and cp for one large file) on the same trees, in
# one run, alternating the two tools so that drift in the machine's speed hits
# both alike. Prints each case's median wall time, the ratio ours/theirs and
# the peak memory of both.
#
#   bench/sync_vs_rsync.sh [FILES] [RUNS] [BIG_MIB]     (defaults 100000, 3, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${SYNC_BENCH:-build/bench/sync_bench}
FILES=${1:-100000}
RUNS=${2:-3}
BIG_MIB=${3:-1024}
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sync-vs-rsync-XXXXXX")
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata"
# A deleting run moves local files to the freedesktop trash under XDG_DATA_HOME:
# keep that trash in the work folder, not in the user's own.
export XDG_DATA_HOME="$work/xdg-data"
mkdir -p "$APPDATA" "$XDG_DATA_HOME"

timed() { "$BENCH" time -- "$@" 2>/dev/null; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
report() {  # name, file of "ours_s ours_kib theirs_s theirs_kib" rows
    local ours theirs mem_ours mem_theirs
    ours=$(cut -d' ' -f1 "$2" | median); theirs=$(cut -d' ' -f3 "$2" | median)
    mem_ours=$(cut -d' ' -f2 "$2" | median); mem_theirs=$(cut -d' ' -f4 "$2" | median)
    awk -v n="$1" -v a="$ours" -v b="$theirs" -v ma="$mem_ours" -v mb="$mem_theirs" \
        'BEGIN { printf "%-28s ours %8.3f s  peer %8.3f s  ratio %5.2f   peak ours %7.1f MiB  peer %7.1f MiB\n", n, a, b, a / b, ma / 1024, mb / 1024 }'
}

echo "building a tree of $FILES files..."
"$BENCH" make-tree "$work/src" "$FILES"

: > "$work/initial"
for _ in $(seq "$RUNS"); do
    rm -rf "$work/a" "$work/b"
    sync 2>/dev/null || true
    ours=$(timed "$BENCH" sync "$work/src" "$work/a" one_way)
    theirs=$(timed rsync -a "$work/src/" "$work/b/")
    echo "$ours $theirs" >> "$work/initial"
done
report "initial copy (rsync -a)" "$work/initial"

: > "$work/noop"
for _ in $(seq "$RUNS"); do
    ours=$(timed "$BENCH" sync "$work/src" "$work/a" one_way)
    theirs=$(timed rsync -a "$work/src/" "$work/b/")
    echo "$ours $theirs" >> "$work/noop"
done
report "no-op re-run (rsync -a)" "$work/noop"

: > "$work/mirror"
for i in $(seq "$RUNS"); do
    "$BENCH" mutate "$work/src" "$i"
    ours=$(timed "$BENCH" sync "$work/src" "$work/a" mirror)
    theirs=$(timed rsync -a --delete "$work/src/" "$work/b/")
    echo "$ours $theirs" >> "$work/mirror"
done
report "mirror after 2% churn (--delete)" "$work/mirror"
if ! diff -rq "$work/a" "$work/b" >/dev/null; then echo "WARNING: the two mirrors differ" >&2; fi

rm -rf "$work/src" "$work/a" "$work/b"
mkdir -p "$work/bigsrc"
"$BENCH" big-file "$work/bigsrc/big.bin" "$BIG_MIB"
: > "$work/big"
for _ in $(seq "$RUNS"); do
    rm -rf "$work/bigdst" "$work/cp.bin"; mkdir -p "$work/bigdst"
    sync 2>/dev/null || true
    ours=$(timed "$BENCH" sync "$work/bigsrc" "$work/bigdst" one_way)
    theirs=$(timed cp "$work/bigsrc/big.bin" "$work/cp.bin")
    echo "$ours $theirs" >> "$work/big"
done
report "one ${BIG_MIB} MiB file (cp)" "$work/big"
