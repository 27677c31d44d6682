# Audio files in and out (libsndfile) and the polyphase sinc resampler.
morvelin_area(audio
  SOURCES core/resample.cpp core/audio_io.cpp
  LIBS morvelin_base PkgConfig::SNDFILE Threads::Threads)

morvelin_test(test_resample SOURCES tests/test_resample.cpp LIBS morvelin_audio)
# Also runs morvelin-cli info/convert when the program has been built.
morvelin_test(test_audio_io SOURCES tests/test_audio_io.cpp LIBS morvelin_audio)

morvelin_bench(bench_resample SOURCES bench/bench_resample.cpp LIBS morvelin_audio)
morvelin_bench(bench_audio_io SOURCES bench/bench_audio_io.cpp LIBS morvelin_audio)
