# Note recognition with the Basic Pitch model: framing, unwrapping and note
# decoding, the transcriber around the ONNX model, and the MIDI export of a
# whole separation.
morvelin_area(notes_model SOURCES core/basic_pitch.cpp LIBS morvelin_base)
morvelin_test(test_basic_pitch SOURCES tests/test_basic_pitch.cpp LIBS morvelin_notes_model)
