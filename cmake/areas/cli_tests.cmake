# morvelin-cli transcribe and midi, run end to end from the test's bin/.
# The program is built first so the test does not skip itself.
morvelin_test(test_cli_transcribe SOURCES tests/test_cli_transcribe.cpp
  LIBS morvelin_base morvelin_notes_model morvelin_audio)
add_dependencies(test_cli_transcribe morvelin-cli)
