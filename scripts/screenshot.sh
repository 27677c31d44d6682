#!/usr/bin/env bash
# Takes the README's two screenshots and writes them to docs/ (or the folder
# given):
#   screenshot.png        the real program under a virtual X server, started
#                         from / (so it finds its fonts and badge from its own
#                         location) with a demo song named on its command line
#   screenshot_stems.png  the window after separating that song, drawn
#                         offscreen by build/bin/window_screenshot through the
#                         tiny fixture network of ../shared (random weights:
#                         the stems show the layout, not a real separation)
#   scripts/screenshot.sh [build-dir] [output-folder]
# Needs xvfb-run, xwininfo (x11-utils) and ffmpeg (with x11grab).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$root/docs}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
tiny="$root/../shared/fixtures/demucs/htdemucs_tiny_random.th"

if [ -z "${MORVELIN_SCREENSHOT_INSIDE:-}" ]; then
  mkdir -p "$out"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # Twenty seconds of two pulsing tones, so the waveforms have a shape.
  ffmpeg -loglevel error -y -f lavfi -i "sine=f=220:d=20" -f lavfi -i "sine=f=277:d=20" -filter_complex \
    "[0][1]amerge=inputs=2,tremolo=f=2:d=0.7,tremolo=f=0.2:d=0.5,afade=t=in:d=0.2,afade=t=out:st=19:d=1,volume=5" \
    -ar 44100 -c:a pcm_s16le "$work/demo_song.wav"
  if [ -f "$tiny" ]; then
    (cd / && QT_QPA_PLATFORM=offscreen "$build/bin/window_screenshot" "$work/demo_song.wav" "$tiny" \
      "$out/screenshot_stems.png")
  else
    echo "screenshot.sh: no $tiny; screenshot_stems.png left as it is" >&2
  fi
  # A display number away from :99, where concurrent xvfb-run -a calls collide.
  MORVELIN_SCREENSHOT_INSIDE=1 xvfb-run -a -n $((100 + RANDOM % 400)) -s "-screen 0 1280x800x24" \
    bash "$0" "$build" "$out" "$work/demo_song.wav"
  exit 0
fi

song="$3"
program="$build/bin/morvelin"
[ -x "$program" ] || { echo "screenshot.sh: no program at $program" >&2; exit 1; }
(cd / && exec "$program" "$song") &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

# Wait (up to 60 s) for the window to be mapped.
info=""
for _ in $(seq 1 600); do
  if info="$(xwininfo -name MORVELIN 2>/dev/null)" && grep -q 'IsViewable' <<<"$info"; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || { echo "screenshot.sh: the program ended early" >&2; exit 1; }
  info=""
  sleep 0.1
done
[ -n "$info" ] || { echo "screenshot.sh: no window appeared" >&2; exit 1; }
sleep 2  # let the song load and the first paint land

x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
w=$(awk '/Width:/ {print $NF}' <<<"$info")
h=$(awk '/Height:/ {print $NF}' <<<"$info")
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${w}x${h}" -i "${DISPLAY}+${x},${y}" \
  -frames:v 1 "$out/screenshot.png"
echo "screenshot.sh: ${w}x${h} window written to $out/screenshot.png"
