#!/bin/sh
# Builds the example thesis with quorvel: a first build, a rebuild after a chapter
# changed (resumed from a snapshot) and one without changes, so the messages of each can
# be seen; then stops the snapshots. Works on a copy in a temp folder.
set -e
bin=${1:-build/src/quorvel}
case $bin in /*) ;; *) bin=$(pwd)/$bin ;; esac
engine=${QUORVEL_DEMO_ENGINE:-pdflatex}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo-XXXXXX")
cp "$here"/thesis/*.tex "$work"/
cd "$work"
echo "== first build: quorvel -v $engine thesis   (in $work)"
"$bin" -v "$engine" -interaction=nonstopmode thesis >build1.out || { cat build1.out; exit 1; }
grep '^quorvel' build1.out || true
echo
echo "== touch a chapter and build again"
sleep 1
printf '\nOne more sentence for the demo.\n' >>method.tex
"$bin" -v "$engine" -interaction=nonstopmode thesis >build2.out || { cat build2.out; exit 1; }
grep '^quorvel' build2.out || true
echo
echo "== and once more without changes"
"$bin" "$engine" -interaction=nonstopmode thesis | grep '^quorvel' || true
echo
echo "== the snapshots live on for the next build; this demo stops them"
"$bin" --clean thesis
echo
echo "The PDF is $work/thesis.pdf"
