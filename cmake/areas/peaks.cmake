# Waveform peaks: the min/max pyramid that waveform views draw from.
morvelin_area(peaks SOURCES core/peaks.cpp)
morvelin_test(test_peaks SOURCES tests/test_peaks.cpp LIBS morvelin_peaks)
morvelin_bench(bench_peaks SOURCES bench/bench_peaks.cpp LIBS morvelin_peaks)
