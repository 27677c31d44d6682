# ONNX Runtime binding (our own declarations of its C API, a small C++
# session class) and, on top of it, the instrument classifier with its
# Kaldi-compatible filter-bank.
morvelin_area(onnx SOURCES core/onnx.cpp LIBS onnxruntime morvelin_base)
morvelin_test(test_onnx SOURCES tests/test_onnx.cpp LIBS morvelin_onnx Threads::Threads)

morvelin_area(fbank SOURCES core/fbank.cpp LIBS morvelin_fft)
morvelin_test(test_fbank SOURCES tests/test_fbank.cpp LIBS morvelin_fbank)

morvelin_area(classifier
  SOURCES core/instrument_id.cpp
  LIBS morvelin_onnx morvelin_fbank morvelin_base PkgConfig::SOXR nlohmann_json::nlohmann_json Threads::Threads)
morvelin_test(test_instrument_id SOURCES tests/test_instrument_id.cpp LIBS morvelin_classifier Threads::Threads)
morvelin_bench(bench_fbank SOURCES bench/bench_fbank.cpp LIBS morvelin_classifier)
