#!/bin/sh
# Runs each fuzz target for the given seconds on a working copy of its seed corpus, then prints
# per target: executions, coverage (cov/ft from libFuzzer's final line) and findings.
# usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...   (fuzz_TARGET is built in BUILD_DIR/fuzz)
set -eu
build=$1
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
summary=""
found=0
for target in "$@"; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    log="$build/logs/$target.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    # The seeds join the working copy; what the fuzzer adds stays out of the repository.
    cp "$source_dir/corpus/$target"/* "$corpus"/
    echo "fuzzing $target for $seconds s (log: $log)"
    # The head parser's target parses every piece twice: shorter inputs keep it at many runs a second.
    case $target in
        allowlist) options="-dict=$source_dir/allowlist.dict" ;;
        head_parser) options="-dict=$source_dir/http.dict -max_len=1024" ;;
        response_parser) options="-dict=$source_dir/response.dict" ;;
        *) options="-dict=$source_dir/http.dict" ;;
    esac
    # shellcheck disable=SC2086
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 $options \
        -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1 || true
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    crashes=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    found=$((found + crashes))
    summary="$summary$(printf '%-18s executions %-12s %-22s findings %s' "$target" "${runs:-?}" "${coverage:-cov: ?}" "$crashes")
"
done
printf '\n%s' "$summary"
if [ "$found" -gt 0 ]; then
    echo "findings are in $build/findings/<target>/; each log ends with the report"
    exit 1
fi
