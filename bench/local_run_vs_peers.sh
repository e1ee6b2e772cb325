#!/usr/bin/env bash
# The built program as a user runs it — `tarnwick --cli run NAME` with a
# profile written by hand in a fresh APPDATA — against `rsync -a` and `rclone
# sync` on the same tree of small files, local folder to local folder. The
# tools take turns within each round so that drift in the machine's speed hits
# all alike. Prints each case's median wall time, the ratios to rsync and
# rclone, and the peak memory of each: a first copy, a no-op re-run, a mirror
# after 1 % of the files changed, 0.5 % deleted and 0.5 % added, a re-copy into
# an emptied target (a new backup disk, our stored pair already full), and a
# two-way no-op against our own one-way no-op of the same tree.
#
#   bench/local_run_vs_peers.sh [FILES] [RUNS]     (defaults 100000, 3)
#
# TARNWICK overrides the program (default build/src/tarnwick); SYNC_BENCH the
# helper that builds trees and times commands (default build/bench/sync_bench).
# RCLONE=0 leaves rclone out (the aims are set against rsync; a run of a
# million files is long enough without it). RESULTS names a file that gets one
# line per case: "case files ours_s ours_kib peer_s peer_kib", peer rsync (our
# one-way no-op for the two-way case).
set -euo pipefail
cd "$(dirname "$0")/.."
PROGRAM=$(realpath "${TARNWICK:-build/src/tarnwick}")
BENCH=$(realpath "${SYNC_BENCH:-build/bench/sync_bench}")
FILES=${1:-100000}
RUNS=${2:-3}
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh)" >&2; exit 1; }
have_rclone=0
[ "${RCLONE:-1}" != 0 ] && command -v rclone >/dev/null && have_rclone=1

work=$(mktemp -d "${TMPDIR:-/tmp}/local-vs-peers-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The program's own data folder (profiles, history, agreed state) and the
# desktop trash stay in the work folder.
export APPDATA="$work/appdata"
export HOME="$work/home"
export XDG_DATA_HOME="$work/home/.local/share"
export DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM=
mkdir -p "$APPDATA/Tarnwick" "$XDG_DATA_HOME"

# Two profiles on the same pair of folders: a first copy and re-run in
# one_way, the churned tree in mirror. No kept versions and plain deletes,
# like for like with rsync -a [--delete].
profile() {  # id name mode
    printf '{"id": "%s", "name": "%s", "source": {"type": "local", "path": "%s"},
      "targets": [{"type": "local", "path": "%s"}], "sync_mode": "%s",
      "versioning_enabled": false, "delete_policy": "hard_delete", "allow_bulk_delete": true,
      "filter_rules": {"exclude_hidden": false}}' "$1" "$2" "$work/src" "$work/ours" "$3"
}
{
    echo '{"profiles": ['
    profile 00000000-0000-4000-8000-000000000001 bench-copy one_way
    echo ','
    profile 00000000-0000-4000-8000-000000000002 bench-mirror mirror
    echo ','
    profile 00000000-0000-4000-8000-000000000003 bench-two-way two_way
    echo ']}'
} > "$APPDATA/Tarnwick/profiles.json"

# rclone drops the source files from the page cache after reading them
# (fincore shows none left), so whichever tool ran next read 1 GB from disk
# and looked slower. Every timed run starts with the source in the cache.
warm() { find "$work/src" -type f -exec cat {} + > /dev/null; }
timed() { warm; "$BENCH" time -- "$@" 2>/dev/null </dev/null | tail -n 1; }
ours() { keep_peak "$(timed "$PROGRAM" --cli run -- "$1")"; }
rsync_run() { timed rsync -a "$@" "$work/src/" "$work/rsync/"; }
rclone_run() {
    if [ "$have_rclone" = 1 ]; then
        timed env -u AWS_CA_BUNDLE rclone sync --config /dev/null "$work/src" "$work/rclone"
    else
        echo "0 0"
    fi
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { cut -d' ' -f"$2" "$1" | median; }
# Our peak over every run of the series, whatever the case.
: > "$work/our_peaks"
keep_peak() { echo "$1" | cut -d' ' -f2 >> "$work/our_peaks"; echo "$1"; }
result() {  # case, file of rows: the medians for RESULTS
    if [ -n "${RESULTS:-}" ]; then
        echo "$1 $FILES $(col "$2" 1) $(col "$2" 2) $(col "$2" 3) $(col "$2" 4)" >> "$RESULTS"
    fi
}
report() {  # name, file of "ours_s ours_kib rsync_s rsync_kib rclone_s rclone_kib" rows
    awk -v n="$1" -v a="$(col "$2" 1)" -v ma="$(col "$2" 2)" -v b="$(col "$2" 3)" -v mb="$(col "$2" 4)" \
        -v c="$(col "$2" 5)" -v mc="$(col "$2" 6)" 'BEGIN {
        printf "%-24s tarnwick %7.3f s %6.1f MiB | rsync %7.3f s %6.1f MiB  ratio %5.2f", n, a, ma / 1024, b, mb / 1024, a / b
        if (c > 0) printf " | rclone %7.3f s %6.1f MiB  ratio %5.2f", c, mc / 1024, a / c
        printf "\n" }'
}

echo "building a tree of $FILES files..."
"$BENCH" make-tree "$work/src" "$FILES"

# A run that leaves the two trees different is no result to report.
same_tree() {
    if ! diff -rq "$work/src" "$1" >/dev/null; then
        echo "WARNING: $1 differs from the source" >&2
    fi
}

: > "$work/initial"
# Each round starts with a different tool, so that none always runs right
# after the same other one.
for round in $(seq "$RUNS"); do
    rm -rf "$work/ours" "$work/rsync" "$work/rclone" "$APPDATA/Tarnwick/tarnwick.db"*
    sync
    for turn in 0 1 2; do
        case $(( (round + turn) % 3 )) in
            0) a=$(ours bench-copy) ;;
            1) b=$(rsync_run) ;;
            2) c=$(rclone_run) ;;
        esac
        sync
    done
    echo "$a $b $c" >> "$work/initial"
done
same_tree "$work/ours"
report "first copy" "$work/initial"
result first-copy "$work/initial"

: > "$work/noop"
for _ in $(seq "$RUNS"); do
    a=$(ours bench-copy)
    b=$(rsync_run)
    c=$(rclone_run)
    echo "$a $b $c" >> "$work/noop"
done
report "no-op re-run" "$work/noop"
result no-op "$work/noop"

: > "$work/mirror"
for i in $(seq "$RUNS"); do
    "$BENCH" mutate "$work/src" "$i"
    sync
    a=$(ours bench-mirror)
    b=$(rsync_run --delete)
    c=$(rclone_run)
    echo "$a $b $c" >> "$work/mirror"
done
same_tree "$work/ours"
report "mirror after 2% churn" "$work/mirror"
result mirror-churn "$work/mirror"

# A new, empty disk in place of the target: everything is copied again while
# our stored pair still holds every row.
: > "$work/recopy"
for round in $(seq "$RUNS"); do
    for turn in 0 1 2; do
        case $(( (round + turn) % 3 )) in
            0) rm -rf "$work/ours"; sync; a=$(ours bench-mirror) ;;
            1) rm -rf "$work/rsync"; sync; b=$(rsync_run --delete) ;;
            2) rm -rf "$work/rclone"; sync; c=$(rclone_run) ;;
        esac
        sync
    done
    echo "$a $b $c" >> "$work/recopy"
done
same_tree "$work/ours"
report "re-copy, emptied target" "$work/recopy"
result re-copy "$work/recopy"

# Two-way against one-way when nothing changed: the two-way run reads and
# checks the stored pair, the one-way run needs none of it.
ours bench-two-way > /dev/null
: > "$work/twoway"
for round in $(seq "$RUNS"); do
    if [ $((round % 2)) = 1 ]; then
        a=$(ours bench-two-way); b=$(ours bench-copy)
    else
        b=$(ours bench-copy); a=$(ours bench-two-way)
    fi
    echo "$a $b" >> "$work/twoway"
done
same_tree "$work/ours"
awk -v a="$(col "$work/twoway" 1)" -v ma="$(col "$work/twoway" 2)" -v b="$(col "$work/twoway" 3)" \
    -v mb="$(col "$work/twoway" 4)" 'BEGIN {
    printf "%-24s tarnwick %7.3f s %6.1f MiB | one-way no-op %7.3f s %6.1f MiB  ratio %5.2f\n", "two-way no-op", a, ma / 1024, b, mb / 1024, a / b }'
result two-way-no-op "$work/twoway"
sort -n "$work/our_peaks" | tail -n 1 | awk '{ printf "tarnwick peak memory over every run: %.1f MiB\n", $1 / 1024 }'
