# The .th checkpoint reader: our own zip reader and restricted unpickler.
find_package(ZLIB REQUIRED)
morvelin_area(checkpoint
  SOURCES core/checkpoint.cpp core/pickle.cpp core/zip_archive.cpp
  LIBS nlohmann_json::nlohmann_json ZLIB::ZLIB)
morvelin_test(test_checkpoint SOURCES tests/test_checkpoint.cpp LIBS morvelin_checkpoint)
