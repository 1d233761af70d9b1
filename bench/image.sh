#!/usr/bin/env bash
# Disk image benchmark: the preamble snapshot's image size, the time to save it, and a
# rebuild after its holders have ended (as after a reboot), which restores it from disk
# and resumes it, each against one bare engine run of the same document, on this machine;
# and that rebuild against the same one resumed from a live holder 0 (the later holders
# ended), which differs from it by the restore alone.
# Usage: bench/image.sh [path/to/quorvel] [chapters]   (ENGINES="pdflatex lualatex")
set -e
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/src/quorvel}
case $bin in /*) ;; *) bin=$(pwd)/$bin ;; esac
chapters=${2:-6}
engines=${ENGINES:-pdflatex lualatex}
[ -x "$bin" ] || { echo "bench: no quorvel at $bin (run make first)" >&2; exit 1; }
command -v bibtex >/dev/null || { echo "bench: bibtex is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-image-bench-XXXXXX")
# Ends the holders of one control folder, as a reboot would, and waits until they are gone;
# with "later", only those after holder 0.
end_holders() {
  ctl=$1
  names='quorvel-snap-*'
  [ "${2:-}" = later ] && names='quorvel-snap-[1-9]*'
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    left=""
    for p in /proc/[0-9]*; do
      # shellcheck disable=SC2254
      case $(cat "$p/comm" 2>/dev/null) in $names) ;; *) continue ;; esac
      if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "QUORVEL_CTL=$ctl"; then
        kill -9 "${p#/proc/}" 2>/dev/null && left="$left ${p#/proc/}"
      fi
    done
    [ -z "$left" ] && return 0
    sleep 0.2
  done
}
cleanup() {
  for c in "$work"/cache-*/quorvel/docs/*/*-snap; do [ -d "$c" ] && end_holders "$c"; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/lib.sh"
export TIMED_OUT="$work/last.out"

for engine in $engines; do
  command -v "$engine" >/dev/null || { echo "bench: $engine is not installed; skipped" >&2; continue; }
  doc="$work/$engine"
  export XDG_CACHE_HOME="$work/cache-$engine"
  bash "$here/make-doc.sh" "$doc" "$chapters"
  # Settled references and bibliography, so that every later run is one pass.
  (cd "$doc" && "$engine" -interaction=nonstopmode doc && bibtex doc && "$engine" -interaction=nonstopmode doc &&
    "$engine" -interaction=nonstopmode doc) >/dev/null 2>&1 </dev/null
  bare=$(for _ in 1 2 3; do timed "$doc" "$engine" -interaction=nonstopmode doc; done | median)

  timed "$doc" "$bin" "$engine" -interaction=nonstopmode doc >/dev/null
  ctl=$(ls -d "$XDG_CACHE_HOME"/quorvel/docs/doc-*/doc-snap)
  # The save runs in the background, beside holder 0; its status line says how it went.
  for _ in $(seq 600); do [ -e "$ctl/ck000.img.status" ] && break; sleep 0.1; done
  read -r word size raw secs <"$ctl/ck000.img.status" || true
  [ "$word" = ok ] || { echo "bench: $engine: the image was not saved: $(cat "$ctl/ck000.img.status" 2>/dev/null)" >&2; continue; }

  : >"$work/r.t"; : >"$work/restore.t"; : >"$work/live.t"; : >"$work/live0.t"
  for r in 1 2 3; do
    # The same edit with the holders alive, for comparison.
    sed -i "s/Lorem ipsum dolor sit amet/Lorem ipsum dolor sit amet$r/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" "$engine" -interaction=nonstopmode doc >>"$work/live.t"
    sed -i "s/Lorem ipsum dolor sit amet$r/Lorem ipsum dolor sit amet/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" "$engine" -interaction=nonstopmode doc >/dev/null
    # And with holder 0 alone: the pass a restore is followed by, from a live holder.
    end_holders "$ctl" later
    sed -i "s/Lorem ipsum dolor sit amet/Lorem ipsum dolor sit amet$r/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" -v "$engine" -interaction=nonstopmode doc >>"$work/live0.t"
    grep -q "resumed from the preamble snapshot" "$work/last.out" ||
      { echo "bench: $engine: the rebuild did not resume holder 0" >&2; grep '^quorvel' "$work/last.out" >&2; exit 1; }
    sed -i "s/Lorem ipsum dolor sit amet$r/Lorem ipsum dolor sit amet/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" "$engine" -interaction=nonstopmode doc >/dev/null
    end_holders "$ctl"
    sed -i "s/Lorem ipsum dolor sit amet/Lorem ipsum dolor sit amet$r/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" -v "$engine" -interaction=nonstopmode doc >>"$work/r.t"
    grep -q "restored the preamble snapshot from disk" "$work/last.out" ||
      { echo "bench: $engine: the rebuild did not restore the image" >&2; grep '^quorvel' "$work/last.out" >&2; exit 1; }
    sed -n 's/^quorvel: restored the preamble snapshot from disk (\([0-9.]*\)s)\.$/\1/p' "$work/last.out" >>"$work/restore.t"
    cp "$work/last.out" "$work/restored.out"
    sed -i "s/Lorem ipsum dolor sit amet$r/Lorem ipsum dolor sit amet/" "$doc/chap$chapters.tex"
    timed "$doc" "$bin" "$engine" -interaction=nonstopmode doc >/dev/null
  done
  rebuild=$(median <"$work/r.t"); restore=$(median <"$work/restore.t"); live=$(median <"$work/live.t")
  live0=$(median <"$work/live0.t")
  pages=$(pdfinfo "$doc/doc.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')
  echo "$engine, the benchmark document ($chapters chapters, ${pages:-?} pages), median of 3"
  grep '^quorvel' "$work/restored.out" | sed 's/^/    /'
  awk -v b="$bare" -v s="$size" -v raw="$raw" -v t="$secs" -v r="$rebuild" -v rs="$restore" -v l="$live" -v l0="$live0" 'BEGIN {
    printf "  one bare %-22s %7.2fs\n", "run", b
    printf "  image on disk          %9.1fMB (%.0fMB of memory; goal for a thesis preamble: at most 20MB)\n", s / 1e6, raw / 1e6
    printf "  time to save it        %9.2fs  %5.2fx a bare run (in the background)\n", t, t / b
    printf "  rebuild after a reboot %9.2fs  %5.2fx a bare run (goal: at most 0.40x), the restore %.1fs of it\n", r, r / b, rs
    printf "  the same, holders alive %8.2fs  %5.2fx a bare run\n", l, l / b
    printf "  the same from holder 0 %9.2fs  (alive; the later holders ended)\n", l0
    printf "  restored against it    %9.2fx  the whole rebuild; the pass alone %.2fx (goal: at most 1.10x)\n", r / l0, (r - rs) / l0
  }'
done
