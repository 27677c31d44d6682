#!/usr/bin/env bash
# Takes a screenshot of the real program window under a virtual X server and
# writes it to docs/screenshot.png (or the path given). The program is started
# from / to show that it finds its fonts and badge from its own location.
#   scripts/screenshot.sh [build-dir] [output.png]
# Needs xvfb-run, xwininfo (x11-utils) and ffmpeg with x11grab.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${2:-$root/docs/screenshot.png}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

if [ -z "${MORVELIN_SCREENSHOT_INSIDE:-}" ]; then
  mkdir -p "$(dirname "$out")"
  # A display number away from :99, where concurrent xvfb-run -a calls collide.
  exec env MORVELIN_SCREENSHOT_INSIDE=1 xvfb-run -a -n $((100 + RANDOM % 400)) -s "-screen 0 1280x800x24" \
    bash "$0" "$build" "$out"
fi

program="$build/bin/morvelin"
[ -x "$program" ] || { echo "screenshot.sh: no program at $program" >&2; exit 1; }
(cd / && exec "$program") &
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
sleep 1  # let the first paint land

x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
w=$(awk '/Width:/ {print $NF}' <<<"$info")
h=$(awk '/Height:/ {print $NF}' <<<"$info")
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${w}x${h}" -i "${DISPLAY}+${x},${y}" \
  -frames:v 1 "$out"
echo "screenshot.sh: ${w}x${h} window written to $out"
