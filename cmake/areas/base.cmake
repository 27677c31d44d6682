# Shared helpers of the engine: installation paths and numeric conventions.
morvelin_area(base SOURCES core/paths.cpp core/audio_types.cpp LIBS Threads::Threads)
morvelin_test(test_base SOURCES tests/test_base.cpp LIBS morvelin_base)
