#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer (the long form of the
# corpus replay in the test suite).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Builds the clang tree build-fuzz (TW_FUZZ=ON: address and undefined-
# behaviour sanitizers) and runs each target in turn (all of them, or the
# names given: ftp_listing, config...) for SECONDS_PER_TARGET (default 600)
# at the lowest priority. A target starts from its committed corpus
# (tests/fuzz/corpus/NAME); inputs that reach new code are written to
# build-fuzz/fuzz-work/corpus/NAME, crashes, hangs and sanitizer reports to
# build-fuzz/fuzz-work/findings/NAME, and each run's output to
# build-fuzz/fuzz-work/NAME.log. Exits 1 when any target found something.
#
# TW_FUZZ_NO_BUILD=1 fuzzes the targets as last built (while the sources
# are being changed for the next ones).
#
# A finding becomes a regression case by copying it into the committed corpus
# once the parser is fixed; the test suite replays that corpus on every run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTW_FUZZ=ON
fi
build_targets=()
for name in "${targets[@]}"; do
  build_targets+=("tw_fuzz_$name")
done
# Other builds may share the machine: one at a time.
[ "${TW_FUZZ_NO_BUILD:-0}" = 1 ] || flock /tmp/tarnwick-build.lock nice -n 10 cmake --build build-fuzz --target "${build_targets[@]}"

work=build-fuzz/fuzz-work
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$work/corpus/$name" "$work/findings/$name"
  echo "fuzz: $name for ${seconds}s"
  # A non-zero exit is a finding; its report is in the log.
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 nice -n 19 "build-fuzz/tests/fuzz/tw_fuzz_$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$work/findings/$name/" \
      "$work/corpus/$name" "tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    failed+=("$name")
    echo "fuzz: $name FOUND SOMETHING, see $work/$name.log and $work/findings/$name" >&2
  fi
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$work/$name.log" || true
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
