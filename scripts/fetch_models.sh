#!/usr/bin/env bash
# Installs the model files under assets/models/.
#   scripts/fetch_models.sh             download from the official locations
#   scripts/fetch_models.sh --from DIR  copy from a local folder laid out like
#                                       assets/models (or like ../shared/models)
# Every download is checked against its published size and sha256. A model
# that cannot be had stays missing; the program reports it where it is needed.
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/assets/models"
from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --from) from="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "fetch_models.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$dest/basic_pitch"

# name | official URL | bytes (empty: unknown) | sha256 or its published prefix
models=(
  "5c90dfd2-34c22ccb.th|https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/5c90dfd2-34c22ccb.th||34c22ccb"
  "ast_audioset_q4.onnx|https://huggingface.co/Xenova/ast-finetuned-audioset-10-10-0.4593/resolve/main/onnx/model_q4.onnx|60009004|20f3205b130b111bbc2ebe43247f58b2f786d8c7222325c674d7e35c0a205fad"
  "ast_audioset_labels.json|||"
  "basic_pitch/nmp.onnx|https://raw.githubusercontent.com/spotify/basic-pitch/fa5997af0a8210982619003269994a1be25eddf3/basic_pitch/saved_models/icassp_2022/nmp.onnx|230444|2c3c1d144bfa61ad236e92e169c13535c880469a12a047d4e73451f2c059a0ec"
  "basic_pitch/LICENSE|||"
  "basic_pitch/NOTICE|||"
)

checks_out() {  # file bytes sha-or-prefix
  local file="$1" bytes="$2" sha="$3"
  [ -f "$file" ] || return 1
  if [ -n "$bytes" ] && [ "$(stat -c %s "$file")" != "$bytes" ]; then return 1; fi
  if [ -n "$sha" ]; then
    local actual; actual="$(sha256sum "$file" | cut -d' ' -f1)"
    case "$actual" in "$sha"*) ;; *) return 1 ;; esac
  fi
  return 0
}

# In ../shared/models the files sit in per-model folders (ast/, basic_pitch/).
find_local() {  # name -> path in $from or empty
  local name="$1" base; base="$(basename "$name")"
  for candidate in "$from/$name" "$from/$base" "$from/ast/$base" "$from/demucs/$base"; do
    [ -f "$candidate" ] && { echo "$candidate"; return; }
  done
}

status=0
for entry in "${models[@]}"; do
  IFS='|' read -r name url bytes sha <<<"$entry"
  target="$dest/$name"
  if checks_out "$target" "$bytes" "$sha"; then
    echo "model present: $name"; continue
  fi
  if [ -n "$from" ]; then
    src="$(find_local "$name")"
    if [ -n "$src" ] && checks_out "$src" "$bytes" "$sha"; then
      cp "$src" "$target.part" && mv "$target.part" "$target" && echo "model copied: $name"
    else
      echo "model not in $from: $name (stays missing)"
    fi
    continue
  fi
  if [ -z "$url" ]; then echo "no download for $name (use --from)"; continue; fi
  if command -v curl >/dev/null && curl -fsSL --retry 2 -o "$target.part" "$url" \
     && checks_out "$target.part" "$bytes" "$sha"; then
    mv "$target.part" "$target"; echo "model downloaded: $name"
  else
    rm -f "$target.part"; echo "could not download $name from $url (stays missing)" >&2
  fi
done
exit $status
