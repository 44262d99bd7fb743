#!/bin/sh
# The Google Benchmark cases (preference merge, suite file write and read), five repetitions,
# aggregates only.  Usage: bench/micro.sh BUILD_DIR [extra benchmark flags]
set -eu
build=${1:?usage: bench/micro.sh BUILD_DIR}
shift
echo "nproc $(nproc), load $(cut -d' ' -f1 /proc/loadavg)"
exec "$build/bench/ampora-bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
