# Note recognition with the Basic Pitch model: framing, unwrapping and note
# decoding, the transcriber around the ONNX model, and the MIDI export of a
# whole separation.
morvelin_area(notes_model
  SOURCES core/basic_pitch.cpp core/transcriber.cpp core/midi_export.cpp
  LIBS morvelin_onnx morvelin_transcription morvelin_audio morvelin_base)
morvelin_test(test_basic_pitch SOURCES tests/test_basic_pitch.cpp LIBS morvelin_notes_model)
morvelin_test(test_transcriber SOURCES tests/test_transcriber.cpp LIBS morvelin_notes_model)
morvelin_test(test_midi_export SOURCES tests/test_midi_export.cpp LIBS morvelin_notes_model)
morvelin_bench(bench_notes_model SOURCES bench/bench_notes_model.cpp LIBS morvelin_notes_model)
