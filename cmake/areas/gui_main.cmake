# The window: theme and fonts, waveform view, stem rows, the main window and
# the device readout (the only file here that includes LibTorch headers).
if(NOT MORVELIN_BUILD_GUI)
  return()
endif()
morvelin_gui_area(main
  SOURCES gui/theme.cpp gui/waveform.cpp gui/stem_strip.cpp gui/main_window.cpp
          gui/device_info.cpp
  LIBS morvelin_peaks morvelin_gui_workers morvelin_gui_export morvelin_gui_player ${TORCH_LIBRARIES})
if(TORCH_CUDA_LIBRARIES)
  # A CUDA build of LibTorch can name the device.
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/gui/device_info.cpp APPEND PROPERTY
               COMPILE_DEFINITIONS MORVELIN_TORCH_CUDA=1)
endif()

morvelin_test(test_theme SOURCES tests/test_theme.cpp LIBS morvelin_gui_main)
morvelin_test(test_waveform SOURCES tests/test_waveform.cpp LIBS morvelin_gui_main)
morvelin_test(test_main_window SOURCES tests/test_main_window.cpp LIBS morvelin_gui_main)
morvelin_test(test_window_render SOURCES tests/test_window_render.cpp LIBS morvelin_gui_main)
if(TARGET test_window_render)
  # It starts the program itself.
  add_dependencies(test_window_render morvelin)
endif()
morvelin_test(test_window_load SOURCES tests/test_window_load.cpp LIBS morvelin_gui_main)
morvelin_test(test_window_separation SOURCES tests/test_window_separation.cpp LIBS morvelin_gui_main)
morvelin_test(test_window_export SOURCES tests/test_window_export.cpp LIBS morvelin_gui_main)
morvelin_test(test_window_transport SOURCES tests/test_window_transport.cpp LIBS morvelin_gui_main)
morvelin_bench(bench_window SOURCES bench/bench_window.cpp LIBS morvelin_gui_main)
