#!/bin/sh
# Warms the LuaTeX font cache the end-to-end tests share (TEXMFCACHE=$1), so
# that no test depends on what ran before it: luaotfload writes its font name
# database, each font's cache and its lookup cache at a first use, and a build
# whose preamble then reads them anew runs in full.
set -e
cache=$1
mkdir -p "$cache"
export TEXMFCACHE="$cache"
command -v lualatex >/dev/null 2>&1 || exit 0
# Made once: an update writes the lookup cache again even when nothing changed.
[ -d "$cache/luatex-cache/generic/names" ] || luaotfload-tool -u >/dev/null 2>&1 || true
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/warm.tex" <<'TEX'
\documentclass{report}
\usepackage{amsmath}
\newcommand\shapes{Aa \textit{Aa} \textbf{Aa} \textsl{Aa} \textsc{Aa} \textbf{\textit{Aa}} \textbf{\textsl{Aa}}
  $a^2_b$}
\newcommand\families{\shapes{} \textsf{\shapes} \texttt{\shapes}}
\begin{document}
\tableofcontents
\chapter{Warm}\section{Warm}\subsection{Warm}\paragraph{Warm}
{\tiny\families}{\scriptsize\families}{\footnotesize\families}{\small\families}{\normalsize\families}
{\large\families}{\Large\families}{\LARGE\families}{\huge\families}{\Huge\families}
Text\footnote{A note.}
\end{document}
TEX
cd "$work"
lualatex -interaction=nonstopmode warm >/dev/null 2>&1 || true
lualatex -interaction=nonstopmode warm >/dev/null 2>&1 || true
