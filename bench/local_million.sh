#!/usr/bin/env bash
# The local series of local_run_vs_peers.sh on a million files, beside the
# same series on 100,000 (medians of RUNS_100K runs), against rsync: each
# case's ratio at both sizes, our peak memory over every run, and the time
# per file at a million against the time per file at 100,000.
#
#   bench/local_million.sh [RUNS_1M] [RUNS_100K]     (defaults 1, 3)
#
# A million files of 0-16 KiB take about 8 GiB in each of four trees (source,
# ours, rsync's; rclone is left out): check `df -h "${TMPDIR:-/tmp}"` first.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS_1M=${1:-1}
RUNS_100K=${2:-3}
results=$(mktemp "${TMPDIR:-/tmp}/local-million-XXXXXX")
trap 'rm -f "$results"' EXIT

RCLONE=0 RESULTS="$results" bench/local_run_vs_peers.sh 100000 "$RUNS_100K"
RCLONE=0 RESULTS="$results" bench/local_run_vs_peers.sh 1000000 "$RUNS_1M"

echo
echo "per file (µs), ours at 100,000 and at 1,000,000, and how much it grew:"
awk '{ per[$1 " " $2] = $3 / $2 * 1e6; cases[$1] = 1 }
     END { for (c in cases) {
               small = per[c " 100000"]; large = per[c " 1000000"]
               if (small > 0 && large > 0)
                   printf "  %-16s %8.2f µs %8.2f µs  ×%.2f\n", c, small, large, large / small } }' "$results" | sort
