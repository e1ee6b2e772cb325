#!/usr/bin/env bash
# The long form of the reliability tests: the built program against rsync on
# fresh random seeds for SECONDS (default 600), then runs killed with SIGKILL
# at 50 points of their progress, then two-way runs on fresh seeds for
# TWOWAY_SECONDS (default SECONDS) checked for lost contents (TW_TWOWAY_SEED=N
# TW_TWOWAY_STEPS=M on the test binary replays one), then runs to SFTP and S3
# targets killed at 20 and 100 points (TW_CRASH_REMOTE_POINTS,
# TW_CRASH_S3_POINTS), then 10 profiles of 10,000 files run at
# once (TW_LOAD_PROFILES, TW_LOAD_FILES, TW_LOAD_MAX_MIB change the load). Prints every failing seed with the steps
# that lead to it; TW_DIFF_SEED=N TW_DIFF_STEPS=M on the test binary replays one.
#   scripts/differential.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
build="${BUILD_DIR:-build}"
flock /tmp/tarnwick-build.lock cmake --build "$build" --target tarnwick tw_reliability_tests tw_reliability_remote_tests
tests="$build/tests/reliability/tw_reliability_tests"
remote_tests="$build/tests/reliability/tw_reliability_remote_tests"
# A private copy of the program: a rebuild during the long run must not pull
# the binary away from under it.
copy="$(mktemp -d)"
trap 'rm -rf "$copy"' EXIT
cp "$build/src/tarnwick" "$copy/tarnwick"
export TW_TARNWICK_BINARY="$copy/tarnwick"

# TW_INCLUDE_KNOWN_FAULTS=1 also runs the kill points of the mirror mode,
# disabled until the fault named beside them is mended.
known=()
if [[ -n "${TW_INCLUDE_KNOWN_FAULTS:-}" ]]; then
    known=(--gtest_also_run_disabled_tests)
fi

status=0
TW_DIFF_SECONDS="$seconds" "$tests" --gtest_filter='reliability_differential.RandomSeedsWithinTimeBudget' || status=1
TW_CRASH_POINTS="${TW_CRASH_POINTS:-50}" TW_CRASH_SEED="${TW_CRASH_SEED:-$RANDOM}" \
    "$tests" --gtest_filter='reliability_crash.*KilledMidway*' "${known[@]}" || status=1
TW_TWOWAY_SECONDS="${TWOWAY_SECONDS:-$seconds}" \
    "$tests" --gtest_filter='reliability_twoway.RandomSeedsWithinTimeBudget' || status=1
remote_seed="${TW_CRASH_SEED:-$RANDOM}"
TW_CRASH_REMOTE_POINTS="${TW_CRASH_REMOTE_POINTS:-20}" TW_CRASH_SEED="$remote_seed" \
    "$remote_tests" --gtest_filter='reliability_crash_remote.*:-reliability_crash_remote.S3RunsKilled*' || status=1
# The S3 kill points are cheap (a few seconds each) and their faults showed in
# about one point in fifty: a hundred of them.
TW_CRASH_REMOTE_POINTS="${TW_CRASH_S3_POINTS:-100}" TW_CRASH_SEED="$remote_seed" \
    "$remote_tests" --gtest_filter='reliability_crash_remote.S3RunsKilled*' || status=1
TW_LOAD_PROFILES="${TW_LOAD_PROFILES:-10}" TW_LOAD_FILES="${TW_LOAD_FILES:-10000}" \
    "$tests" --gtest_filter='reliability_load.*' || status=1
exit "$status"
