# The live stem mixer (engine side of playback, no Qt).
morvelin_area(mixer SOURCES core/mixer.cpp LIBS morvelin_base)
morvelin_test(test_mixer SOURCES tests/test_mixer.cpp LIBS morvelin_mixer)

# Concurrent reads and control changes. The mixer is compiled into the test
# itself so that MORVELIN_TSAN can build both with ThreadSanitizer
# (scripts/tsan_check.sh does that in a build directory of its own).
morvelin_test(test_mixer_tsan SOURCES tests/test_mixer_tsan.cpp core/mixer.cpp LIBS Threads::Threads)
if(TARGET test_mixer_tsan)
  target_include_directories(test_mixer_tsan PRIVATE ${CMAKE_SOURCE_DIR})
  if(MORVELIN_TSAN)
    target_compile_options(test_mixer_tsan PRIVATE -fsanitize=thread -g -O1)
    target_link_options(test_mixer_tsan PRIVATE -fsanitize=thread)
  endif()
endif()

morvelin_bench(bench_mixer SOURCES bench/bench_mixer.cpp LIBS morvelin_mixer)
