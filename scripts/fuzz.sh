#!/bin/bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, the C++ library's assertions) in build-fuzz/ and
# runs each in turn, one process at a time, from its seeds in
# fuzz/corpus/TARGET/ (exchange_disk from exchange's), printing the
# executions each made:
#   scripts/fuzz.sh [SECONDS] [TARGET...]   SECONDS per target (30 when not given)
#   scripts/fuzz.sh --runs N [TARGET...]    N executions per target instead
#   scripts/fuzz.sh --ci                    what CI runs: every target 30 s from
#                                           a fixed seed, so that CI repeats what
#                                           a run here found clean
# TARGET is a name of fuzz/*_fuzz.cpp without "_fuzz" (exchange, telnet_decoder, ...).
# The exchange runs twice: "exchange" on a store in memory (fast: the long
# runs) and "exchange_disk" on the store's files on the disk.
# What a target learns is kept in build-fuzz/corpus/TARGET/; an input that
# breaks a check or crashes is written to build-fuzz/artifacts/ and the script
# ends with 1. Reproduce with: build-fuzz/fuzz/fuzz_TARGET FILE (set
# DAVRILON_FUZZ_TRACE=1 to have the target tell what it does).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
runs=""
targets=()
seed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) seconds=30; seed=(-seed=1) ;;
    --runs) runs="$2"; shift ;;
    [0-9]*) seconds="$1" ;;
    *) targets+=("$1") ;;
  esac
  shift
done

EXTRA_PACKAGES="clang libclang-rt-14-dev" scripts/setup.sh
out=build-fuzz
cmake --preset fuzz > /dev/null
ninja -C "$out" > /dev/null

if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

# The longest input each target takes, and the words it is helped by.
max_len() {
  case "$1" in
    exchange | exchange_disk) echo 8192 ;;
    block_fields) echo 2200 ;;
    *) echo 4096 ;;
  esac
}
# Where a target's seeds are: the exchange on the disk starts from the same
# inputs as the exchange on the store in memory.
seeds() {
  case "$1" in
    exchange_disk) echo "fuzz/corpus/exchange" ;;
    *) echo "fuzz/corpus/$1" ;;
  esac
}
dict() {
  case "$1" in
    exchange | exchange_disk | block_fields) echo "-dict=fuzz/dict/store_names.dict" ;;
    telnet_decoder | rfc2217_client) echo "-dict=fuzz/dict/telnet.dict" ;;
  esac
}

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
# The targets that work on the disk do it in a scratch directory of their own
# below this one (in memory where /dev/shm is), removed when they end.
scratch_base=/dev/shm
[ -d "$scratch_base" ] && [ -w "$scratch_base" ] || scratch_base="${TMPDIR:-/tmp}"
export DAVRILON_FUZZ_SCRATCH
DAVRILON_FUZZ_SCRATCH=$(mktemp -d "$scratch_base/davrilon-fuzz.XXXXXX")
trap 'rm -rf "$DAVRILON_FUZZ_SCRATCH"' EXIT
mkdir -p "$out/artifacts"
failed=()
for t in "${targets[@]}"; do
  bin="$out/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $t" >&2; exit 2; }
  mkdir -p "$out/corpus/$t"
  limit=(-max_total_time="$seconds")
  [ -n "$runs" ] && limit=(-runs="$runs")
  log="$out/fuzz-$t.log"
  start=$(date +%s)
  status=0
  # -timeout: one input that runs 10 s is a hang; every run ends in virtual time.
  "$bin" "${limit[@]}" "${seed[@]}" -timeout=10 -rss_limit_mb=2560 -max_len="$(max_len "$t")" $(dict "$t") \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "$(seeds "$t")" > "$log" 2>&1 || status=$?
  took=$(($(date +%s) - start))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz $t: ${executions:-?} executions in ${took} s"
  if [ "$status" -ne 0 ]; then
    failed+=("$t")
    grep -E "fuzz check failed|ERROR:|SUMMARY:|runtime error|Assertion|artifact_prefix" "$log" | head -n 20 >&2
    echo "fuzz $t: FAILED (exit $status), its log: $log" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
