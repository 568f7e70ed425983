#!/usr/bin/env bash
# scripts/check-layers passes the tree as it is and fails on each kind of planted include: an
# engine file including a screen, a shared view including the workspace state (a layer beside
# it, not below), and a service including a Qt widget. Runs on a copy of app/.
set -euo pipefail
root=$1
python=${2:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$root/scripts/check-layers" "$work/scripts/"
cp -r "$root/app" "$work/app"
"$python" "$work/scripts/check-layers" "$work" || { echo "the tree itself fails the check" >&2; exit 1; }

plant() {  # file, include line, expected text of the complaint
  cp "$root/$1" "$work/$1"
  echo "$2" >> "$work/$1"
  if out=$("$python" "$work/scripts/check-layers" "$work" 2>&1); then
    echo "not caught: $2 in $1" >&2
    exit 1
  fi
  grep -qF "$3" <<<"$out" || { echo "unclear complaint for $1: $out" >&2; exit 1; }
  cp "$root/$1" "$work/$1"
}
plant app/remote_session_peer.cpp '#include "app/session_view.h"' \
  "app/remote_session_peer.cpp (engine) includes app/session_view.h (session_screen)"
plant app/widgets.cpp '#include "app/state.h"' "app/widgets.cpp (views) includes app/state.h (workspace)"
plant app/native.cpp '#include <QPushButton>' "app/native.cpp (services) includes QPushButton"
plant app/session_interactions.cpp '#include "webrtc/video_view.h"' "has no widgets"
echo "every planted include was caught"
