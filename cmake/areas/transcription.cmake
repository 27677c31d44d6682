# Transcription engine: notes and their clean-up, verification against the
# audio, silence tests, grid fitting, the stem pipeline, tempo and MIDI files.
morvelin_area(transcription
  SOURCES
    core/notes.cpp
    core/transcribe_signal.cpp
    core/transcribe_cleanup.cpp
    core/transcribe_verify.cpp
    core/transcribe_silence.cpp
    core/transcribe_grid.cpp
    core/transcribe_stem.cpp
    core/tempo.cpp
    core/midi_file.cpp
  LIBS morvelin_fft morvelin_base Eigen3::Eigen)

morvelin_test(test_notes SOURCES tests/test_notes.cpp LIBS morvelin_transcription)
morvelin_test(test_transcribe_cleanup SOURCES tests/test_transcribe_cleanup.cpp LIBS morvelin_transcription)
morvelin_test(test_transcribe_verify SOURCES tests/test_transcribe_verify.cpp LIBS morvelin_transcription Eigen3::Eigen)
morvelin_test(test_transcribe_silence SOURCES tests/test_transcribe_silence.cpp LIBS morvelin_transcription)
morvelin_test(test_transcribe_grid SOURCES tests/test_transcribe_grid.cpp LIBS morvelin_transcription)
morvelin_test(test_transcribe_stem SOURCES tests/test_transcribe_stem.cpp LIBS morvelin_transcription)
morvelin_test(test_tempo SOURCES tests/test_tempo.cpp LIBS morvelin_transcription)
morvelin_test(test_midi_file SOURCES tests/test_midi_file.cpp LIBS morvelin_transcription)

morvelin_bench(bench_transcribe SOURCES bench/bench_transcribe.cpp LIBS morvelin_transcription)
