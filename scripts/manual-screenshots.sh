#!/usr/bin/env bash
# Makes the pictures of the user manual (docs/*.png) from the real editor: two named instances of the
# built plug-in play on a private registry (so that the peer list has rows), the editor review tool
# (tests/editor) drives a third instance's editor through its states under X, and the frames are
# labelled and compressed with ImageMagick.
# Usage: scripts/manual-screenshots.sh [build-dir]   (uses DISPLAY, or a private Xvfb when none is set)
# Needs a build with the tests (the default), Xvfb and ImageMagick (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
OUT=docs
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target editor_screenshots nx_peers_host Nembrix_clap Nembrix_vst3 >/dev/null

WORK=$(mktemp -d)
SEG=nembrix_manual_$$
XVFB_PID=""
PEERS_PID=""
cleanup() {
  if [ -n "$PEERS_PID" ]; then kill "$PEERS_PID" 2>/dev/null || true; fi
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
  rm -f "/dev/shm/$SEG" "/dev/shm/$SEG.lock"
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display number and tells it on file descriptor 5.
  Xvfb -displayfd 5 -screen 0 1920x1200x24 -nolisten tcp -noreset 5>"$WORK/display" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  [ -s "$WORK/display" ] || { echo "manual-screenshots: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(tr -d '[:space:]' <"$WORK/display")
fi
export LIBGL_ALWAYS_SOFTWARE=1 NEMBRIX_REGISTRY=$SEG XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME"

# The session: two peers playing in another process.
coproc PEERS { exec "$BUILD/tests/peers/nx_peers_host" "$SEG"; }
PEERS_PID=$PEERS_PID
peer() {
  local reply
  echo "$1" >&"${PEERS[1]}"
  read -r reply <&"${PEERS[0]}"
  [[ $reply == ok* ]] || { echo "manual-screenshots: peer: $1: $reply" >&2; exit 1; }
}
peer "load clap"
peer "load vst3"
peer "name 0 Drums"
peer "name 1 Bass"
peer "play 0 0.4"
peer "play 1 0.25"

mkdir -p "$WORK/shots"
"$BUILD/tests/editor/editor_screenshots" "$WORK/shots" >/dev/null

FONT=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
# Numbered badges: "N x y" lines, the badge's centre in design units (the window is 960 wide).
badges() {
  local args=()
  while read -r n x y; do
    [ -n "$n" ] || continue
    args+=(-fill '#ffcc00' -stroke '#202020' -strokewidth 2 -draw "circle $x,$y $((x + 11)),$y")
    args+=(-stroke none -fill '#202020' -font "$FONT" -pointsize 13 -gravity NorthWest
      -annotate "+$((x - (${#n} > 1 ? 8 : 4)))+$((y - 8))" "$n")
  done
  printf '%s\0' "${args[@]}"
}
# PNG with a 128-colour palette: a few tens of KB per picture.
small() { convert "$1" "${@:3}" -dither None -colors 128 -define png:compression-level=9 -strip "PNG8:$2"; }

mapfile -d '' MAIN < <(badges <<'LIST'
1 232 82
2 482 512
3 577 512
4 672 512
5 767 512
6 862 512
7 30 550
8 315 550
9 597 550
10 853 571
11 380 38
12 405 62
13 894 22
14 60 22
15 925 610
16 474 126
17 794 22
18 336 12
19 400 12
20 537 30
21 624 12
22 240 610
LIST
)
small "$WORK/shots/01-main.ppm" "$OUT/editor-main.png" "${MAIN[@]}"
small "$WORK/shots/03-peer-list.ppm" "$OUT/editor-peers.png" -crop 640x180+160+0 +repage
small "$WORK/shots/04-preset-menu.ppm" "$OUT/editor-presets.png" -crop 640x180+160+0 +repage
small "$WORK/shots/07-save-dialog.ppm" "$OUT/editor-save.png" -crop 360x150+300+236 +repage
mapfile -d '' ADV < <(badges <<'LIST'
1 36 34
2 118 34
3 225 34
4 325 34
5 414 34
6 514 34
7 602 34
8 691 34
9 779 34
10 868 34
LIST
)
small "$WORK/shots/08-advanced-panel.ppm" "$OUT/editor-advanced.png" -crop 960x162+0+600 +repage "${ADV[@]}"
small "$WORK/shots/02-studio-pad-moved.ppm" "$OUT/editor-studio.png" -crop 580x16+10+519 +repage
du -ch "$OUT"/*.png | tail -1
ls "$OUT"/*.png
