#!/usr/bin/env bash
# On a machine where every package is installed, scripts/install-deps finishes without calling
# apt or sudo (root, network and the dpkg lock): apt-get and sudo are replaced by stand-ins that
# record the call and fail.
set -euo pipefail
script=$1
shims=$(mktemp -d)
trap 'rm -rf "$shims"' EXIT
for tool in apt-get apt sudo; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$shims" >"$shims/$tool"
  chmod +x "$shims/$tool"
done
PATH="$shims:$PATH" "$script"
if [ -e "$shims/called" ]; then
  echo "install-deps called on a ready machine:" >&2
  cat "$shims/called" >&2
  exit 1
fi
echo "install-deps: ready machine, no apt"
