#!/usr/bin/env bash
# Installs the desktop integration files from a build tree into a temporary
# prefix and checks them with the freedesktop validators: the .desktop entry
# (with the audio types the program reads), the icon, and the AppStream
# metainfo.   tests/desktop_entry_test.sh BUILD_DIR
set -euo pipefail
build="$1"
id=com.bramblewick.Morvelin
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component desktop >/dev/null

desktop="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
icon="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
for f in "$desktop" "$metainfo" "$icon"; do
  [ -s "$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
desktop-file-validate "$desktop"
appstreamcli validate --no-net "$metainfo"

# A file manager offers the program for every format it reads, and hands
# it the file.
grep -qx 'Exec=morvelin %f' "$desktop" || { echo "Exec line does not take a file" >&2; exit 1; }
mime="$(sed -n 's/^MimeType=//p' "$desktop")"
for type in audio/x-wav audio/flac audio/mpeg audio/x-aiff audio/ogg; do
  case ";$mime" in *";$type;"*) ;; *) echo "MimeType lacks $type" >&2; exit 1 ;; esac
done
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  { echo "metainfo does not launch the desktop entry" >&2; exit 1; }
grep -q "Icon=$id" "$desktop" || { echo "the entry names another icon" >&2; exit 1; }
echo "desktop entry, icon and metainfo install and validate"
