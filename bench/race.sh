# Sourced by the *_bench.sh scripts: times a reference command and the
# project's command in turns (the order swaps every round, so neither always
# runs second on a warm cache) and prints medians and the speed ratio.
# Usage: race LABEL ROUNDS 'reference command' 'project command'
# The ratio is the median over rounds of reference time / project time:
# above 1 the project is faster.

now_ns() { date +%s%N; }

run_ms() { # wall time in ms of the shell command $1
    s=$(now_ns)
    sh -c "$1"
    e=$(now_ns)
    echo $(( (e - s) / 1000000 ))
}

race() {
    label=$1 rounds=$2 ref=$3 pl=$4
    rows=""
    i=0
    while [ "$i" -lt "$rounds" ]; do
        if [ $((i % 2)) -eq 0 ]; then
            r=$(run_ms "$ref"); p=$(run_ms "$pl")
        else
            p=$(run_ms "$pl"); r=$(run_ms "$ref")
        fi
        rows="$rows$r $p
"
        i=$((i + 1))
    done
    printf '%s' "$rows" | awk -v label="$label" '
        function median(a, n,   i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
                t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        { n++; r[n] = $1; p[n] = $2; q[n] = ($2 > 0 ? $1 / $2 : 0) }
        END {
            printf "%s: reference %d ms, kpmo %d ms (medians of %d rounds), speed ratio kpmo/reference %.2f\n",
                   label, median(r, n), median(p, n), n, median(q, n)
        }'
}
