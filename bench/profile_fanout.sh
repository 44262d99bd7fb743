#!/bin/sh
# Where the agent's time goes on the fan-out road: runs bench/fanout.py for one client count
# with the agent under a profiler, recording only during the rounds.
#
#   bench/profile_fanout.sh BUILD_DIR perf|callgrind [CLIENTS] [ROUNDS] [OUT_DIR]
#
# AMPORA_BENCH_ROOT: the folder the rounds run in (fanout.py's --root), else the temporary folder.
#
# perf: software cpu-clock samples with DWARF call graphs, kernel included (needs linux-perf;
# hardware counters are not needed). callgrind: instruction counts of user code (valgrind).
# Then: perf report -i OUT_DIR/perf.data --no-children --sort dso,symbol
#       callgrind_annotate OUT_DIR/callgrind.out.<pid>.1   (the rounds only)
set -eu
build=${1:?usage: bench/profile_fanout.sh BUILD_DIR perf|callgrind [CLIENTS] [ROUNDS] [OUT_DIR]}
tool=${2:?perf or callgrind}
clients=${3:-100}
rounds=${4:-100}
out=${5:-$(mktemp -d /tmp/ampora-profile-XXXXXX)}
here=$(dirname "$0")
mkdir -p "$out"

case $tool in
perf)
    # perf runs beside the agent; it is stopped (by its own process id) after the rounds.
    python3=/usr/bin/python3
    $python3 "$here/fanout.py" "$build" --clients "$clients" --rounds "$rounds" --baseline signal --json "$out/fanout.json" ${AMPORA_BENCH_ROOT:+--root "$AMPORA_BENCH_ROOT"} \
        --before-rounds "perf record -q -e cpu-clock -F 4000 --call-graph dwarf,16384 -p {pid} -o '$out/perf.data' \
                         >'$out/perf.log' 2>&1 & echo \$! >'$out/perf.pid'; sleep 2" \
        --after-rounds "p=\$(cat '$out/perf.pid'); kill -INT \$p; while kill -0 \$p 2>/dev/null; do sleep 0.2; done"
    echo "perf data: $out/perf.data"
    /usr/bin/python3 "$here/perf_breakdown.py" "$out/perf.data"
    perf report -i "$out/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null \
        | grep -v '^#' | grep -v '^$' | cut -c1-160 | head -30
    ;;
callgrind)
    # Valgrind slows the agent some 50 times: rounds get a longer time-out and gap.
    /usr/bin/python3 "$here/fanout.py" "$build" --clients "$clients" --rounds "$rounds" --baseline signal --json "$out/fanout.json" ${AMPORA_BENCH_ROOT:+--root "$AMPORA_BENCH_ROOT"} \
        --timeout 120 --gap 1.5 \
        --agent-prefix "valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out/callgrind.out.%p" \
        --before-rounds "callgrind_control -i on {pid} >/dev/null" \
        --after-rounds "callgrind_control -d {pid} >/dev/null; callgrind_control -i off {pid} >/dev/null"
    # The dump taken after the rounds holds the rounds only (it ends in .1).
    for f in "$out"/callgrind.out.*.1; do
        echo "== $f, inclusive"
        callgrind_annotate --inclusive=yes "$f" 2>/dev/null | sed -n '/file:function/,$p' | cut -c1-200 | head -50
    done
    ;;
*)
    echo "unknown tool $tool: perf or callgrind" >&2
    exit 2
    ;;
esac
