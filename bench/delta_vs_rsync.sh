#!/usr/bin/env bash
# Delta transfer and two-way planning, measured in one run:
#  1. one changed 64 KiB block in a large file on a local target: our delta
#     update against rsync's delta algorithm (--no-whole-file) and against a
#     whole-file copy (our backup mode, which never uses delta) — wall time and
#     bytes taken from the source;
#  2. a two-way no-op run of a large tree against a one-way no-op run (the
#     stored snapshot is loaded for two-way planning).
#
#   bench/delta_vs_rsync.sh [BIG_MIB] [FILES] [RUNS]     (defaults 256, 100000, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${SYNC_BENCH:-build/bench/sync_bench}
BIG_MIB=${1:-256}
FILES=${2:-100000}
RUNS=${3:-3}
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/delta-vs-rsync-XXXXXX")
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata"
# A deleting run moves local files to the freedesktop trash under XDG_DATA_HOME:
# keep that trash in the work folder, not in the user's own.
export XDG_DATA_HOME="$work/xdg-data"
mkdir -p "$APPDATA" "$XDG_DATA_HOME" "$work/src" "$work/pristine"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

"$BENCH" big-file "$work/pristine/big.bin" "$BIG_MIB"
cp -p "$work/pristine/big.bin" "$work/src/big.bin"
"$BENCH" poke "$work/src/big.bin" $((BIG_MIB * 1024 * 512 + 12345))   # one byte in the middle block
touch -d '+1 hour' "$work/src/big.bin"

: > "$work/rows"
for _ in $(seq "$RUNS"); do
    for d in ours rsync full; do rm -rf "$work/$d"; mkdir -p "$work/$d"; cp -p "$work/pristine/big.bin" "$work/$d/"; done
    sync
    ours=$("$BENCH" time -- "$BENCH" sync "$work/src" "$work/ours" one_way 2>"$work/ours.log")
    ours_bytes=$(grep -o 'bytes [0-9]*' "$work/ours.log" | awk '{print $2}')
    theirs=$("$BENCH" time -- rsync -a --no-whole-file --stats "$work/src/" "$work/rsync/" 2>/dev/null | tail -1)
    full=$("$BENCH" time -- "$BENCH" sync "$work/src" "$work/full" backup 2>"$work/full.log")
    full_bytes=$(grep -o 'bytes [0-9]*' "$work/full.log" | awk '{print $2}')
    cmp -s "$work/src/big.bin" "$work/ours/big.bin" || { echo "ERROR: the patched file differs from the source" >&2; exit 1; }
    echo "${ours%% *} $ours_bytes ${theirs%% *} ${full%% *} $full_bytes" >> "$work/rows"
done
# rsync's own count of bytes taken from the source for the same change.
rm -rf "$work/rsync"; mkdir -p "$work/rsync"; cp -p "$work/pristine/big.bin" "$work/rsync/"
rsync_literal=$(rsync -a --no-whole-file --stats "$work/src/" "$work/rsync/" | awk -F': ' '/Literal data/ {gsub(/[^0-9]/, "", $2); print $2}')

ours=$(cut -d' ' -f1 "$work/rows" | median); theirs=$(cut -d' ' -f3 "$work/rows" | median); full=$(cut -d' ' -f4 "$work/rows" | median)
ours_bytes=$(cut -d' ' -f2 "$work/rows" | head -1); full_bytes=$(cut -d' ' -f5 "$work/rows" | head -1)
awk -v a="$ours" -v b="$theirs" -v c="$full" -v ab="$ours_bytes" -v bb="$rsync_literal" -v cb="$full_bytes" -v mib="$BIG_MIB" 'BEGIN {
    printf "one changed block in %d MiB:\n", mib
    printf "  ours (delta)      %7.3f s  %10d bytes from the source\n", a, ab
    printf "  rsync --no-whole  %7.3f s  %10d bytes literal data\n", b, bb
    printf "  ours (full copy)  %7.3f s  %10d bytes\n", c, cb
    printf "  ratio delta/rsync %.2f, delta/full copy %.2f\n", a / b, a / c }'

rm -rf "$work/src" "$work/ours" "$work/rsync" "$work/full" "$work/pristine"
echo "building a tree of $FILES files..."
"$BENCH" make-tree "$work/tree" "$FILES"
"$BENCH" sync "$work/tree" "$work/two" two_way 2>/dev/null
"$BENCH" sync "$work/tree" "$work/one" one_way 2>/dev/null
: > "$work/noop"
for _ in $(seq "$RUNS"); do
    two=$("$BENCH" time -- "$BENCH" sync "$work/tree" "$work/two" two_way 2>/dev/null)
    one=$("$BENCH" time -- "$BENCH" sync "$work/tree" "$work/one" one_way 2>/dev/null)
    echo "${two%% *} ${one%% *} ${two##* } ${one##* }" >> "$work/noop"
done
two=$(cut -d' ' -f1 "$work/noop" | median); one=$(cut -d' ' -f2 "$work/noop" | median)
two_mem=$(cut -d' ' -f3 "$work/noop" | median); one_mem=$(cut -d' ' -f4 "$work/noop" | median)
awk -v a="$two" -v b="$one" -v am="$two_mem" -v bm="$one_mem" -v n="$FILES" 'BEGIN {
    printf "no-op run of %d files: two-way %.3f s (%.1f MiB), one-way %.3f s (%.1f MiB), ratio %.2f\n", n, a, am / 1024, b, bm / 1024, a / b }'
