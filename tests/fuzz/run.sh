#!/bin/sh
# make fuzz: every fuzz target for FUZZ_SECONDS (default 300), side by side,
# over a working corpus under the build tree that starts from the committed
# seeds. Crashes, hangs and what libFuzzer found go there too; a summary of
# executions per target comes last.
set -u
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-300}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/fuzz-run
mkdir -p "$out"
targets="fuzz_volume fuzz_partition fuzz_card fuzz_console fuzz_nmea"
for t in $targets; do
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
    # the console target takes no more keys than that (console_run.h)
    case $t in fuzz_console) max_len=-max_len=16 ;; *) max_len= ;; esac
    "$build/tests/fuzz/$t" $max_len -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
        "$out/corpus/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 &
done
wait
status=0
for t in $targets; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$')
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$')
    found=$(ls "$out/artifacts/$t" | wc -l)
    echo "$t: ${runs:-?} executions in ${seconds} s (${rate:-?} a second), $found crash/hang/leak inputs in $out/artifacts/$t"
    [ "$found" -eq 0 ] && [ -n "$runs" ] || status=1
done
exit $status
