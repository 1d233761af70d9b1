#!/usr/bin/env bash
# Snapshot builds on a thesis of 22 \include'd chapters (about 115 pages, tikz/pgfplots,
# hyperref, bibtex), for pdflatex and lualatex, measured on this machine in one run:
# the rebuild after a one-word edit in the last and in the middle chapter (quorvel,
# latexmk, one bare engine run), the first build and an up-to-date build against latexmk's,
# and the memory the snapshots hold against the engine's own peak.
# Then the long case: a report of 400 \include'd one-page chapters with cross-references
# and a table of contents, where what a pause costs decides: the mean cost of one pause,
# the time quorvel stores a snapshot at chapter 10 and in the last 60 chapters, a fresh pass and
# edits in chapter 200 and 399 against one bare pass, the first build against latexmk's,
# the cache against the document's own files, the holders' memory against the engine's peak.
# Usage: bench/snapshots.sh [path/to/quorvel] [rounds]   (ENGINES="pdflatex lualatex" and
# CASES="thesis long" by default; BEFORE=path/to/another/quorvel measures the long case with
# that binary too, in the same run)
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
trap 'for d in "$work"/q "$work"/long-*/; do (cd "$d" 2>/dev/null && "$bin" --clean doc) >/dev/null 2>&1 || true; done; rm -rf "$work"' EXIT

# One word of the first paragraph of chapter $2 in folder $3 becomes $1.
edit() { sed -i "0,/Lorem ipsum dolor sit amet/s//Lorem ipsum dolor sit $1/" "$3/chap$2.tex"; }
unedit() { sed -i "s/Lorem ipsum dolor sit $1/Lorem ipsum dolor sit amet/" "$3/chap$2.tex"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

cases=${CASES:-thesis long}
case " $cases " in *" thesis "*) ;; *) engines_thesis= ;; esac
for engine in ${engines_thesis-$engines}; do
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

# The long case. A report of $2 chapters in folder $1; chapter i refers to chapter i-1.
long_doc() {
  mkdir -p "$1"
  {
    echo '\documentclass{report}'
    echo '\usepackage{hyperref}'
    echo '\begin{document}'
    echo '\tableofcontents'
    for i in $(seq -f '%03g' 1 "$2"); do echo "\\include{c$i}"; done
    echo '\end{document}'
  } >"$1/doc.tex"
  for i in $(seq 1 "$2"); do
    c=$(printf '%03d' "$i"); p=$(printf '%03d' $((i > 1 ? i - 1 : 1)))
    printf '\\chapter{Chapter %s}\\label{ch:%s}\nChapter %s follows chapter~\\ref{ch:%s} on page~\\pageref{ch:%s}. Lorem ipsum dolor sit amet.\n' \
      "$i" "$c" "$i" "$p" "$p" >"$1/c$c.tex"
  done
}
# Mean of the capture times that QUORVEL_DEBUG printed for snapshots $2 to $3 of file $1, in ms.
stored_ms() {
  sed -n 's/^quorvel\[debug\]: snapshot \([0-9]*\) stored (\([0-9.]*\)ms)$/\1 \2/p' "$1" |
    awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b {s += $2; n++} END {printf "%.2f", n ? s / n : 0}'
}
# Bytes of a folder's files, the preamble's disk image aside.
cache_bytes() { find "$1" -type f ! -name 'ck000.img*' -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

# One binary ($1, named $2 in the lines) on the long document with one engine ($3).
long_case() {
  qbin=$1 label=$2 engine=$3
  d=$work/long-$label-$engine
  rm -rf "$d" "$work/long-cache"
  long_doc "$d" "$chapters_long"
  q=("$qbin" "$engine" -interaction=nonstopmode doc)
  export XDG_CACHE_HOME="$work/long-cache"
  first=$(timed "$d" "${q[@]}")
  # With settled references, a build after --clean is one fresh pass with every pause.
  : >"$d.fresh.t"
  for r in $(seq "$rounds_long"); do
    (cd "$d" && "$qbin" --clean doc) >/dev/null 2>&1
    t0=$(now)
    (cd "$d" && QUORVEL_DEBUG=1 "${q[@]}") 2>"$d.fresh.out" >/dev/null </dev/null || { echo "bench: $label failed" >&2; exit 1; }
    echo "$t0 $(now)" | awk '{printf "%.3f\n", $2 - $1}' >>"$d.fresh.t"
  done
  fresh=$(median <"$d.fresh.t")
  pause=$(awk -v f="$fresh" -v b="$bare" -v n="$chapters_long" 'BEGIN {printf "%.2f", (f - b) * 1000 / (n + 1)}')
  at10=$(stored_ms "$d.fresh.out" 5 15); at390=$(stored_ms "$d.fresh.out" $((chapters_long - 60)) $((chapters_long - 1)))
  for chapter in $mid_long $last_long; do
    : >"$d.$chapter.t"
    for r in $(seq "$rounds_long"); do
      sed -i "s/Lorem ipsum dolor sit [a-z0-9]*\./Lorem ipsum dolor sit word$r./" "$d/c$chapter.tex"
      timed "$d" "${q[@]}" >>"$d.$chapter.t"
    done
    [ "$chapter" = "$mid_long" ] && edit_mid=$(median <"$d.$chapter.t") || edit_last=$(median <"$d.$chapter.t")
  done
  sed -i "s/Lorem ipsum dolor sit [a-z0-9]*\./Lorem ipsum dolor sit amet./" "$d/c$last_long.tex"
  held=$(cd "$d" && "$qbin" -v "${q[@]:1}" 2>/dev/null </dev/null |
    sed -n 's/^quorvel: \([0-9]*\) snapshots* in memory, \([0-9]*\)MB\.$/\1 \2/p' | tail -1)
  cache=$(cache_bytes "$work/long-cache/quorvel/docs")
  own=$(cd "$d" && cat doc.aux doc.log doc.toc doc.pdf | wc -c)
  set -- $held
  printf '  %-9s pause %5.2fms (stored in %sms at chapter 10, %sms past %s)  fresh pass %6.2fs %sx  first build %6.2fs %sx latexmk\n' \
    "$label" "$pause" "$at10" "$at390" "$((chapters_long - 60))" "$fresh" "$(ratio "$fresh" "$bare")" "$first" "$(ratio "$first" "$latexmk_first")"
  printf '  %-9s edit in chapter %s %5.2fs %sx, in %s %5.2fs %sx a bare pass; cache %sMB, %sx the .aux, .log, .toc and PDF; %s snapshots hold %sMB, %sx the engine peak\n' \
    "$label" "$mid_long" "$edit_mid" "$(ratio "$edit_mid" "$bare")" "$last_long" "$edit_last" "$(ratio "$edit_last" "$bare")" \
    "$(awk -v c="$cache" 'BEGIN {printf "%.1f", c / 1048576}')" "$(ratio "$cache" "$own")" \
    "${1:-?}" "${2:-?}" "$(ratio "${2:-0}" "$((peak / 1024))")"
  (cd "$d" && "$qbin" --clean doc) >/dev/null 2>&1 || true
}

case " $cases " in *" long "*) ;; *) exit 0 ;; esac
chapters_long=${CHAPTERS_LONG:-400}
mid_long=$(printf '%03d' $((chapters_long / 2))); last_long=$(printf '%03d' $((chapters_long - 1)))
rounds_long=${ROUNDS_LONG:-3}
for engine in $engines; do
  command -v "$engine" >/dev/null || continue
  case $engine in lualatex) lmk=-pdflua ;; xelatex) lmk=-pdfxe ;; *) lmk=-pdf ;; esac
  b=$work/long-bare-$engine; l=$work/long-latexmk-$engine
  rm -rf "$b" "$l"; long_doc "$b" "$chapters_long"; long_doc "$l" "$chapters_long"
  latexmk_first=$(timed "$l" latexmk "$lmk" -interaction=nonstopmode doc)
  for r in 1 2 3; do (cd "$b" && "$engine" -interaction=nonstopmode doc) >/dev/null 2>&1 </dev/null; done
  : >"$b.t"
  for r in $(seq "$rounds_long"); do timed "$b" "$engine" -interaction=nonstopmode doc >>"$b.t"; done
  bare=$(median <"$b.t")
  peak=$(peak_kb "$b" "$engine" -interaction=nonstopmode doc)
  echo "long document, $engine, $chapters_long chapters, median of $rounds_long: a bare pass ${bare}s, latexmk's first build ${latexmk_first}s"
  [ -n "$BEFORE" ] && long_case "$BEFORE" before "$engine"
  long_case "$bin" quorvel "$engine"
  echo "  goals: a pause at most 1ms early and late alike; a fresh pass at most 1.3x a bare pass; an edit in the"
  echo "  last chapter but one at most 0.15x and in the middle one at most 0.7x a bare pass; the cache at most 3x the document's files"
done
