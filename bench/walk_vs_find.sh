#!/usr/bin/env bash
# Times the local transport's scan against find on the same tree, as whole
# processes, alternating the two so that drift in the machine's speed hits
# both alike; prints the medians and their ratio, then the in-process figures
# (scan time and memory held per file) from walk_bench itself.
#
#   bench/walk_vs_find.sh [FILES] [RUNS]      (defaults 100000 and 7)
#   WALK_BENCH=path/to/walk_bench to use another build.
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH=${WALK_BENCH:-build/bench/walk_bench}
FILES=${1:-100000}
RUNS=${2:-7}

dir=$(mktemp -d "${TMPDIR:-/tmp}/walk-vs-find-XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$BENCH" --build "$dir/tree" --files "$FILES"

# Milliseconds one command takes, start to exit.
run_ms() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

walk_cmd=("$BENCH" --walk "$dir/tree")
find_cmd=(find "$dir/tree" -printf '%s %T@\n')

# One untimed run of each fills the kernel's caches for both alike.
"${walk_cmd[@]}" >/dev/null
"${find_cmd[@]}" >/dev/null

walk_us=()
find_us=()
for _ in $(seq "$RUNS"); do
    walk_us+=("$(run_ms "${walk_cmd[@]}")")
    find_us+=("$(run_ms "${find_cmd[@]}")")
done
walk_med=$(printf '%s\n' "${walk_us[@]}" | median)
find_med=$(printf '%s\n' "${find_us[@]}" | median)
echo "walk_bench --walk: median $((walk_med / 1000)).$(printf '%03d' $((walk_med % 1000))) ms  (runs in us: ${walk_us[*]})"
echo "find -printf:      median $((find_med / 1000)).$(printf '%03d' $((find_med % 1000))) ms  (runs in us: ${find_us[*]})"
awk -v w="$walk_med" -v f="$find_med" 'BEGIN { printf "ratio walk/find: %.2f\n", w / f }'

"$BENCH" --dir "$dir/tree" --runs "$RUNS"
