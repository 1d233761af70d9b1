#!/usr/bin/env bash
# Writes a realistic benchmark document into folder $1: several chapters, tikz figures,
# hyperref, a bibliography through bibtex, cross-references and a table of contents.
set -e
d=$1
chapters=${2:-6}
mkdir -p "$d"
cat >"$d/doc.tex" <<'TEX'
\documentclass[11pt]{report}
\usepackage[T1]{fontenc}
\usepackage{lmodern}
\usepackage{amsmath,amssymb,amsthm}
\usepackage{graphicx}
\usepackage{booktabs}
\usepackage{xcolor}
\usepackage{tikz}
\usetikzlibrary{arrows.meta,positioning,calc}
\usepackage{pgfplots}
\pgfplotsset{compat=1.18}
\usepackage{hyperref}
\newtheorem{theorem}{Theorem}[chapter]
\begin{document}
\tableofcontents
TEX
i=1
while [ "$i" -le "$chapters" ]; do
  echo "\\include{chap$i}" >>"$d/doc.tex"
  {
    echo "\\chapter{Chapter $i}\\label{ch:$i}"
    s=1
    while [ "$s" -le 4 ]; do
      echo "\\section{Section $i.$s}\\label{sec:$i.$s}"
      echo "As shown in Chapter~\\ref{ch:1} and Section~\\ref{sec:1.1}, see also~\\cite{knuth84,lamport94}."
      p=1
      while [ "$p" -le 5 ]; do
        echo "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. \$E = mc^2 + \\sum_{k=1}^{n} k^{$p}\$."
        echo
        p=$((p + 1))
      done
      echo "\\begin{theorem}\\label{thm:$i.$s} For all \$n\$, \\(\\sum_{k=1}^n k = n(n+1)/2\\).\\end{theorem}"
      echo "\\begin{figure}[ht]\\centering"
      echo "\\begin{tikzpicture}"
      echo "\\begin{axis}[width=7cm,height=4cm] \\addplot[domain=0:4,samples=40]{sin(deg(x))*x^$((s % 3 + 1))}; \\end{axis}"
      echo "\\end{tikzpicture}\\caption{Plot $i.$s}\\label{fig:$i.$s}\\end{figure}"
      echo "\\begin{tikzpicture}[node distance=2cm] \\node[draw] (a) {A$i}; \\node[draw,right=of a] (b) {B$s}; \\draw[-Stealth] (a) -- (b); \\end{tikzpicture}"
      s=$((s + 1))
    done
  } >"$d/chap$i.tex"
  i=$((i + 1))
done
cat >>"$d/doc.tex" <<'TEX'
\bibliographystyle{plain}
\bibliography{refs}
\end{document}
TEX
cat >"$d/refs.bib" <<'BIB'
@book{knuth84, author = {Donald E. Knuth}, title = {The {\TeX}book}, publisher = {Addison-Wesley}, year = {1984}}
@book{lamport94, author = {Leslie Lamport}, title = {{\LaTeX}: A Document Preparation System}, publisher = {Addison-Wesley}, year = {1994}, edition = {2nd}}
BIB
