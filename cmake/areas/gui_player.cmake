# The audio output player (Qt side of playback) over PortAudio.
morvelin_gui_area(player SOURCES gui/player.cpp LIBS PkgConfig::PORTAUDIO morvelin_mixer)

# The test builds the player from source against Qt Core, PortAudio and the
# mixer only: through morvelin_core it would load LibTorch in every test
# process, which costs seconds per test.
if(MORVELIN_BUILD_GUI)
  morvelin_test(test_player SOURCES tests/test_player.cpp gui/player.cpp
                LIBS morvelin_mixer PkgConfig::PORTAUDIO Qt6::Core)
  if(TARGET test_player)
    set_target_properties(test_player PROPERTIES AUTOMOC ON)
    target_compile_definitions(test_player PRIVATE QT_NO_KEYWORDS)
  endif()
endif()
