# The stem export worker (a QThread over save_audio).
if(NOT MORVELIN_BUILD_GUI)
  return()
endif()
morvelin_gui_area(export SOURCES gui/export_worker.cpp)
morvelin_test(test_export_worker SOURCES tests/test_export_worker.cpp LIBS morvelin_gui_export)
