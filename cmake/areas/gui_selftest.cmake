# The console self-test behind "--selftest": every asset, the window and each
# engine once, reported on standard output.
if(NOT MORVELIN_BUILD_GUI)
  return()
endif()
morvelin_gui_area(selftest
  SOURCES gui/selftest.cpp
  LIBS morvelin_gui_main morvelin_separation morvelin_classifier morvelin_notes_model morvelin_transcription)

# Starts the real program in installation trees of its own.
morvelin_test(test_selftest SOURCES tests/test_selftest.cpp LIBS morvelin_gui_selftest)
if(TARGET test_selftest)
  add_dependencies(test_selftest morvelin)
endif()
