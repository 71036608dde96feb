#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target for a bounded time and fails on any finding. Each
# target first replays the inputs of earlier findings (fuzz/regressions/), then
# fuzzes from its seed corpus. The checked-in corpus is only read: what the
# fuzzer adds goes to a scratch directory that is removed afterwards.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]     (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A seeds=([dns_read_name]=packets [netlink_table]=netlink [parse_message]=packets [parse_txt_json]=txt [process_incoming]=packets)
# parse_txt_json takes texts of any length; the datagram targets get what a
# receive loop hands on, the parser twice that, so that it also meets
# messages with more entries than its arrays hold.
declare -A max_len=([dns_read_name]=4096 [netlink_table]=16384 [parse_message]=8192 [parse_txt_json]=8192 [process_incoming]=4096)
failed=0
for target in dns_read_name netlink_table parse_message parse_txt_json process_incoming; do
  bin=$build/fuzz/fuzz_$target
  dir=$work/$target
  mkdir -p "$dir/corpus" "$dir/artifacts"
  regressions=("$here/regressions/$target"/*)
  if [ -e "${regressions[0]}" ] && ! "$bin" "${regressions[@]}" >"$dir/replay.log" 2>&1; then
    echo "fuzz_$target: a regression input fails again" >&2
    tail -40 "$dir/replay.log" >&2
    failed=1
    continue
  fi
  if "$bin" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
      "$dir/corpus" "$here/corpus/${seeds[$target]}" >"$dir/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no finding"
    continue
  fi
  failed=1
  echo "fuzz_$target: FINDING" >&2
  grep -v -E '^#[0-9]+' "$dir/log" | tail -60 >&2
  for artifact in "$dir/artifacts"/*; do
    [ -e "$artifact" ] || continue
    echo "input $(basename "$artifact") ($(stat -c %s "$artifact") bytes, base64):" >&2
    base64 -w 100 "$artifact" >&2
  done
done
exit "$failed"
