# The live stem mixer (engine side of playback, no Qt).
morvelin_area(mixer SOURCES core/mixer.cpp LIBS morvelin_base)
morvelin_test(test_mixer SOURCES tests/test_mixer.cpp LIBS morvelin_mixer)
