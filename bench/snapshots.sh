#!/usr/bin/env bash
# Snapshot builds on a thesis of 22 \include'd chapters (about 115 pages, tikz/pgfplots,
# hyperref, bibtex), for pdflatex and lualatex, measured on this machine in one run:
# the rebuild after a one-word edit in the last and in the middle chapter (quorvel,
# latexmk, one bare engine run), the first build and an up-to-date build against latexmk's,
# and the memory the snapshots hold against the engine's own peak.
# Usage: bench/snapshots.sh [path/to/quorvel] [rounds]   (ENGINES="pdflatex lualatex" by default)
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/src/quorvel}
case $bin in /*) ;; *) bin=$(pwd)/$bin ;; esac
rounds=${2:-5}
engines=${ENGINES:-pdflatex lualatex}
chapters=22
middle=11
for c in latexmk bibtex; do
  command -v "$c" >/dev/null || { echo "bench: $c is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "bench: no quorvel at $bin (run make first)" >&2; exit 1; }
. "$here/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-snap-XXXXXX")
export XDG_CACHE_HOME="$work/cache"
# The holders of the measured builds end with the run.
trap '(cd "$work/q" 2>/dev/null && "$bin" --clean doc) >/dev/null 2>&1; rm -rf "$work"' EXIT

# One word of the first paragraph of chapter $2 in folder $3 becomes $1.
edit() { sed -i "0,/Lorem ipsum dolor sit amet/s//Lorem ipsum dolor sit $1/" "$3/chap$2.tex"; }
unedit() { sed -i "s/Lorem ipsum dolor sit $1/Lorem ipsum dolor sit amet/" "$3/chap$2.tex"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

for engine in $engines; do
  command -v "$engine" >/dev/null || { echo "bench: $engine is not installed; skipped" >&2; continue; }
  case $engine in lualatex) lmk=-pdflua ;; xelatex) lmk=-pdfxe ;; *) lmk=-pdf ;; esac
  rm -rf "$work/q" "$work/l" "$work/b"
  for t in q l b; do bash "$here/make-doc.sh" "$work/$t" "$chapters"; done
  q=("$bin" "$engine" -interaction=nonstopmode doc)
  l=(latexmk "$lmk" -interaction=nonstopmode doc)

  # First builds. latexmk runs bibtex between its TeX runs; quorvel does not, so its
  # first build has no bibliography yet, and bibtex and a second build follow by hand.
  qf=$(timed "$work/q" "${q[@]}")
  t0=$(now)
  (cd "$work/q" && bibtex doc && "$bin" -v "$engine" -interaction=nonstopmode doc) \
    >"$work/q.first" 2>&1 </dev/null || { echo "bench: the second quorvel build failed" >&2; exit 1; }
  qb=$(echo "$t0 $(now)" | awk '{printf "%.3f", $2 - $1}')
  lf=$(timed "$work/l" "${l[@]}")
  (cd "$work/b" && "$engine" -interaction=nonstopmode doc && bibtex doc && "$engine" -interaction=nonstopmode doc \
    && "$engine" -interaction=nonstopmode doc) >/dev/null 2>&1 </dev/null
  peak=$(peak_kb "$work/b" "$engine" -interaction=nonstopmode doc)
  held=$(sed -n 's/^quorvel: \([0-9]*\) snapshots* in memory, \([0-9]*\)MB\.$/\1 \2/p' "$work/q.first" | tail -1)
  pages=$(pdfinfo "$work/q/doc.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')

  : >"$work/qn.t"; : >"$work/ln.t"
  for r in $(seq "$rounds"); do
    timed "$work/q" "${q[@]}" >>"$work/qn.t"
    timed "$work/l" "${l[@]}" >>"$work/ln.t"
  done

  echo "snapshot builds, $engine, $chapters chapters (${pages:-?} pages), median of $rounds"
  for chapter in "$chapters" "$middle"; do
    : >"$work/q.t"; : >"$work/l.t"; : >"$work/b.t"
    for r in $(seq "$rounds"); do
      for t in q l b; do edit "word$r" "$chapter" "$work/$t"; done
      sleep 1  # a new modification time for every tool
      TIMED_OUT="$work/q.out" timed "$work/q" "$bin" -v "${q[@]:1}" >>"$work/q.t"
      timed "$work/l" "${l[@]}" >>"$work/l.t"
      timed "$work/b" "$engine" -interaction=nonstopmode doc >>"$work/b.t"
      for t in q l b; do unedit "word$r" "$chapter" "$work/$t"; done
      # Each tool catches up with the undone edit, untimed.
      (cd "$work/q" && "${q[@]}"; cd "$work/l" && "${l[@]}") >/dev/null 2>&1 </dev/null
    done
    qm=$(median <"$work/q.t"); lm=$(median <"$work/l.t"); bm=$(median <"$work/b.t")
    # Where the last timed build of this chapter resumed (the snapshot before the edited chapter, ideally).
    from=$(sed -n 's/^quorvel: pass 1 (\(resumed [^,]*\|full run\), .*/\1/p' "$work/q.out" | head -1)
    printf '  edit in chapter %-3s quorvel %6.2fs  latexmk %6.2fs  bare run %6.2fs  quorvel/latexmk %sx  quorvel/bare %sx  (%s)\n' \
      "$chapter" "$qm" "$lm" "$bm" "$(ratio "$qm" "$lm")" "$(ratio "$qm" "$bm")" "${from:-?}"
  done
  qn=$(median <"$work/qn.t"); ln=$(median <"$work/ln.t")
  printf '  first build       quorvel %6.2fs  latexmk %6.2fs  quorvel/latexmk %sx  (then bibtex and quorvel: %.2fs more)\n' \
    "$qf" "$lf" "$(ratio "$qf" "$lf")" "$qb"
  printf '  up to date        quorvel %6.3fs  latexmk %6.3fs  quorvel/latexmk %sx\n' "$qn" "$ln" "$(ratio "$qn" "$ln")"
  set -- $held
  printf '  memory            %s snapshots hold %sMB (proportional set size); the engine peaks at %sMB; %sx\n' \
    "${1:-?}" "${2:-?}" "$((peak / 1024))" "$(ratio "${2:-0}" "$((peak / 1024))")"
  echo "  goals: edit in the last chapter at most 0.15x latexmk's, up to date at most 0.30x latexmk's"
  (cd "$work/q" && "$bin" --clean doc) >/dev/null 2>&1 || true
done
