# The separation worker and the MIDI export worker (QThreads over the engine).
morvelin_gui_area(workers SOURCES gui/worker.cpp gui/midi_worker.cpp)

# The tests build their worker from source against Qt Core and the engine
# libraries it needs, not through morvelin_core: the MIDI test then never
# loads LibTorch, and neither pulls in the rest of the program.
if(MORVELIN_BUILD_GUI)
  morvelin_test(test_separation_worker SOURCES tests/test_separation_worker.cpp gui/worker.cpp
                LIBS morvelin_separation morvelin_classifier morvelin_audio Qt6::Core)
  morvelin_test(test_midi_worker SOURCES tests/test_midi_worker.cpp gui/midi_worker.cpp
                LIBS morvelin_notes_model Qt6::Core)
  foreach(test_target test_separation_worker test_midi_worker)
    if(TARGET ${test_target})
      set_target_properties(${test_target} PROPERTIES AUTOMOC ON)
      target_compile_definitions(${test_target} PRIVATE QT_NO_KEYWORDS)
    endif()
  endforeach()
endif()
