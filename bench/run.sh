#!/usr/bin/env bash
# Rebuild benchmark: the time to rebuild a realistic document after a one-word edit in
# one chapter, for quorvel against latexmk and a bare engine run, on this machine, now.
# Usage: bench/run.sh [path/to/quorvel] [rounds]   (ENGINE=pdflatex by default)
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/src/quorvel}
case $bin in /*) ;; *) bin=$(pwd)/$bin ;; esac
rounds=${2:-5}
engine=${ENGINE:-pdflatex}
for c in "$engine" latexmk bibtex; do
  command -v "$c" >/dev/null || { echo "bench: $c is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "bench: no quorvel at $bin (run make first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"

. "$here/lib.sh"
edit() { sed -i "s/Lorem ipsum dolor sit amet/Lorem ipsum dolor sit $1/" "$2/chap4.tex"; }

for t in quorvel latexmk bare; do bash "$here/make-doc.sh" "$work/$t"; done
# First builds, so that every tool rebuilds from a settled state.
timed "$work/quorvel" "$bin" "$engine" -interaction=nonstopmode doc >/dev/null
timed "$work/latexmk" latexmk -pdf -pdflatex="$engine" -interaction=nonstopmode doc >/dev/null
(cd "$work/bare" && "$engine" -interaction=nonstopmode doc && bibtex doc && "$engine" -interaction=nonstopmode doc && "$engine" -interaction=nonstopmode doc) >/dev/null 2>&1 </dev/null

: >"$work/q.t"; : >"$work/l.t"; : >"$work/b.t"
r=1
while [ "$r" -le "$rounds" ]; do
  word="amet$r"
  for t in quorvel latexmk bare; do edit "$word" "$work/$t"; done
  sleep 1  # a new mtime for every tool
  timed "$work/quorvel" "$bin" "$engine" -interaction=nonstopmode doc >>"$work/q.t"
  timed "$work/latexmk" latexmk -pdf -pdflatex="$engine" -interaction=nonstopmode doc >>"$work/l.t"
  timed "$work/bare" "$engine" -interaction=nonstopmode doc >>"$work/b.t"
  for t in quorvel latexmk bare; do sed -i "s/Lorem ipsum dolor sit $word/Lorem ipsum dolor sit amet/" "$work/$t/chap4.tex"; done
  r=$((r + 1))
done
q=$(median <"$work/q.t"); l=$(median <"$work/l.t"); b=$(median <"$work/b.t")
pages=$(pdfinfo "$work/quorvel/doc.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')
echo "rebuild after a one-word edit in chapter 4 of 6 (${pages:-?} pages, $engine, median of $rounds)"
printf '  %-28s %7.2fs\n' "quorvel $engine doc" "$q" "latexmk -pdf doc" "$l" "$engine doc (one bare run)" "$b"
awk -v q="$q" -v l="$l" -v b="$b" 'BEGIN {
  printf "  ratio latexmk / quorvel   %6.2fx\n", l / q
  printf "  ratio bare run / quorvel  %6.2fx\n", b / q }'

# quorvel in front of latexmk: the same rebuild after a one-word edit in the last chapter,
# `quorvel latexmk` against `latexmk` alone, for pdflatex (-pdf) and lualatex (-pdflua).
last=6
for pair in pdflatex:-pdf lualatex:-pdflua; do
  e=${pair%%:*}; opt=${pair#*:}
  command -v "$e" >/dev/null || { echo "bench: $e is not installed; skipping latexmk -$opt" >&2; continue; }
  for t in qlm lm; do bash "$here/make-doc.sh" "$work/$t-$e"; done
  timed "$work/qlm-$e" "$bin" latexmk "$opt" -interaction=nonstopmode doc >/dev/null
  timed "$work/lm-$e" latexmk "$opt" -interaction=nonstopmode doc >/dev/null
  : >"$work/qlm.t"; : >"$work/lm.t"
  r=1
  while [ "$r" -le "$rounds" ]; do
    word="amet$r"
    for t in qlm lm; do sed -i "s/Lorem ipsum dolor sit amet/Lorem ipsum dolor sit $word/" "$work/$t-$e/chap$last.tex"; done
    sleep 1
    timed "$work/qlm-$e" "$bin" latexmk "$opt" -interaction=nonstopmode doc >>"$work/qlm.t"
    timed "$work/lm-$e" latexmk "$opt" -interaction=nonstopmode doc >>"$work/lm.t"
    for t in qlm lm; do sed -i "s/Lorem ipsum dolor sit $word/Lorem ipsum dolor sit amet/" "$work/$t-$e/chap$last.tex"; done
    r=$((r + 1))
  done
  ql=$(median <"$work/qlm.t"); ll=$(median <"$work/lm.t")
  echo "rebuild after a one-word edit in chapter $last of 6 through latexmk $opt ($e, median of $rounds)"
  printf '  %-28s %7.2fs\n' "quorvel latexmk $opt doc" "$ql" "latexmk $opt doc" "$ll"
  awk -v q="$ql" -v l="$ll" 'BEGIN { printf "  quorvel latexmk / latexmk  %6.2fx (goal: at most 0.20x)\n", q / l }'
done

# Snapshot builds on a thesis of 22 chapters, for pdflatex and lualatex.
bash "$here/snapshots.sh" "$bin" "$rounds"
