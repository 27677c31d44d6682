# Shared by the sanitizer scripts (sourced, with $src set to the repository).
# A fresh clone first gets what the build needs (setup.sh --deps-only).
if [ ! -f "$src/third_party/onnxruntime/libonnxruntime.so.1.20.1" ]; then
  "$src/scripts/setup.sh" --deps-only
fi

# Newer kernels randomise mappings beyond what GCC 12's sanitizer runtimes
# accept (their shadow memory cannot be mapped and programs crash at start):
# everything that starts an instrumented program, the build's test discovery
# included, runs without address randomisation where setarch allows it.
run() {
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}
