#!/bin/sh
# Installs what building, the demo and the tests need, when it is missing.
set -e
need=""
have() { command -v "$1" >/dev/null 2>&1; }
pkg_missing() { ! dpkg -s "$1" >/dev/null 2>&1; }
for p in cmake g++ make libgtest-dev libzstd-dev zlib1g-dev texlive-latex-extra texlive-plain-generic lmodern texlive-luatex \
         texlive-xetex texlive-fonts-recommended texlive-bibtex-extra biber latexmk poppler-utils python3-pygments; do
  if pkg_missing "$p"; then need="$need $p"; fi
done
[ -z "$need" ] && exit 0
if ! have apt-get; then
  echo "install-deps: please install:$need" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ]; then sudo=""; elif have sudo; then sudo="sudo"; else
  echo "install-deps: need root or sudo to install:$need" >&2
  exit 1
fi
echo "install-deps: installing$need"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $need >/dev/null
