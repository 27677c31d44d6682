#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine and builds MORVELIN into build/.
#   scripts/setup.sh              install dependencies, models, configure, build
#   scripts/setup.sh --test       ... then run the whole test suite
#   scripts/setup.sh --deps-only  dependencies and models only (no build), for
#                                 scripts that build a tree of their own
# Idempotent: packages, ONNX Runtime and models are only fetched when missing,
# and the build only recompiles what changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
run_tests=0
deps_only=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    --deps-only) deps_only=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

ORT_VERSION=1.20.1
APT_PACKAGES=(
  cmake g++ ninja-build pkg-config git ca-certificates curl
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  libsndfile1-dev libsoxr-dev portaudio19-dev libtorch-dev libdnnl-dev
  nlohmann-json3-dev libeigen3-dev libcli11-dev libonnx-dev libprotobuf-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth x11-utils jackd2 ffmpeg python3-mido zlib1g-dev
  fonts-jetbrains-mono fonts-noto-cjk python3-fonttools python3-brotli
  desktop-file-utils appstream qt6-translations-l10n
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v npm >/dev/null; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  as_root apt-get update -q
  # jackd2 asks about real-time priority; answer no without a prompt.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | as_root debconf-set-selections
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime's CPU library from the npm package, unpacked without running
# its install script (which downloads from elsewhere).
ort_dir="$root/third_party/onnxruntime"
ort_lib="$ort_dir/libonnxruntime.so.$ORT_VERSION"
if [ ! -f "$ort_lib" ]; then
  echo "== unpacking onnxruntime-node@$ORT_VERSION"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  tar -xzf "$tmp/onnxruntime-node-$ORT_VERSION.tgz" -C "$tmp" \
    "package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" package/package.json
  mkdir -p "$ort_dir"
  cp "$tmp/package/bin/napi-v3/linux/x64/libonnxruntime.so.$ORT_VERSION" "$ort_lib.part"
  cp "$tmp/package/package.json" "$ort_dir/package.json"  # MIT licence, see README
  mv "$ort_lib.part" "$ort_lib"
  rm -rf "$tmp"
fi

echo "== models"
if [ -d "$root/../shared/models" ]; then
  scripts/fetch_models.sh --from "$root/../shared/models"
else
  scripts/fetch_models.sh
fi

if [ $deps_only = 1 ]; then exit 0; fi

echo "== configure and build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

if [ $run_tests = 1 ]; then
  echo "== tests"
  ctest --test-dir build --output-on-failure -j "$(nproc)"
fi
