# Helpers the benchmark scripts share; sourced, not run.
now() { date +%s.%N; }
# Times one command in folder $1; prints seconds. Its output goes to $TIMED_OUT, when set.
timed() {
  dir=$1; shift
  t0=$(now)
  (cd "$dir" && "$@" >"${TIMED_OUT:-/dev/null}" 2>&1 </dev/null) || { echo "bench: failed: $*" >&2; exit 1; }
  t1=$(now)
  echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# Runs one command in folder $1 and prints the peak resident memory of that process in kB
# (its VmHWM, read until it ends).
peak_kb() {
  dir=$1; shift
  (cd "$dir" && exec "$@" >/dev/null 2>&1 </dev/null) &
  pid=$!
  peak=0
  while kill -0 "$pid" 2>/dev/null; do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    [ -n "$kb" ] && [ "$kb" -gt "$peak" ] && peak=$kb
    sleep 0.05
  done
  wait "$pid" || true
  echo "$peak"
}
