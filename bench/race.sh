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

# race_checked LABEL ROUNDS NAME CMD CHECK [NAME CMD CHECK]...
# Times each command in every round, the order rotating from round to round,
# and runs its CHECK after every timed run, untimed: a command that fails or
# leaves a wrong output stops the script. CHECK should also remove what the
# run wrote, so that a later run that writes nothing cannot pass. Commands
# named "kpmo", "before" or "after" are the project's, the others references.
# Prints min/median/max in ms per command and, for each project command and
# each reference, the median over rounds of reference time / project time
# (above 1 the project is faster); with "before" and "after" both, also
# before time / after time (above 1 the after build is faster). With
# RACE_TSV set, appends "label name min median max" and "label ref/proj
# ratio" lines to that file.
race_checked() {
    label=$1 rounds=$2
    shift 2
    n=0
    while [ $# -ge 3 ]; do
        n=$((n + 1))
        eval "rn_$n=\$1 rc_$n=\$2 rk_$n=\$3 rt_$n="
        shift 3
    done
    i=0
    while [ "$i" -lt "$rounds" ]; do
        j=0
        while [ "$j" -lt "$n" ]; do
            k=$(( (i + j) % n + 1 ))
            eval "c=\$rc_$k chk=\$rk_$k nm=\$rn_$k"
            s=$(now_ns)
            sh -c "$c" || { echo "race: $label: $nm failed"; exit 1; }
            e=$(now_ns)
            sh -c "$chk" || { echo "race: $label: the output of $nm is wrong"; exit 1; }
            eval "rt_$k=\"\$rt_$k $(( (e - s) / 1000000 ))\""
            j=$((j + 1))
        done
        i=$((i + 1))
    done
    k=1 rows=""
    while [ "$k" -le "$n" ]; do
        eval "rows=\"\$rows\$rn_$k \$rt_$k
\""
        k=$((k + 1))
    done
    printf '%s' "$rows" | awk -v label="$label" -v tsv="${RACE_TSV:-}" '
        function median(a, n,   b, i, j, t) {
            for (i = 1; i <= n; i++) b[i] = a[i]
            for (i = 2; i <= n; i++) for (j = i; j > 1 && b[j - 1] > b[j]; j--) {
                t = b[j]; b[j] = b[j - 1]; b[j - 1] = t }
            return n % 2 ? b[(n + 1) / 2] : (b[n / 2] + b[n / 2 + 1]) / 2
        }
        function ratio(x, y,   i, q) { # median over rounds of x / y
            for (i = 1; i <= m; i++) q[i] = t[y, i] > 0 ? t[x, i] / t[y, i] : 0
            return median(q, m)
        }
        function out(name, r) {
            printf "    %-22s x%.2f\n", name, r
            if (tsv != "") printf "%s\t%s\t%.2f\n", label, name, r >> tsv
        }
        {
            c++; name[c] = $1; m = NF - 1
            lo = hi = $2
            for (i = 2; i <= NF; i++) {
                t[c, i - 1] = $i; v[i - 1] = $i
                if ($i < lo) lo = $i
                if ($i > hi) hi = $i
            }
            mn[c] = lo; md[c] = median(v, m); mx[c] = hi
            own[c] = $1 == "kpmo" || $1 == "before" || $1 == "after"
            if ($1 == "before") bi = c
            if ($1 == "after") ai = c
        }
        END {
            printf "%s (%d rounds; ms min/median/max):\n", label, m
            for (k = 1; k <= c; k++) {
                printf "    %-22s %6d %6d %6d\n", name[k], mn[k], md[k], mx[k]
                if (tsv != "")
                    printf "%s\t%s\t%d\t%d\t%d\n", label, name[k], mn[k], md[k], mx[k] >> tsv
            }
            for (k = 1; k <= c; k++) if (own[k]) for (r = 1; r <= c; r++) if (!own[r])
                out(name[r] "/" name[k], ratio(r, k))
            if (bi && ai) out("before/after", ratio(bi, ai))
        }'
}
