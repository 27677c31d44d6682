# The .th checkpoint reader: our own zip reader and restricted unpickler.
find_package(ZLIB REQUIRED)
morvelin_area(checkpoint
  SOURCES core/checkpoint.cpp core/pickle.cpp core/zip_archive.cpp
  LIBS nlohmann_json::nlohmann_json ZLIB::ZLIB)
morvelin_test(test_checkpoint SOURCES tests/test_checkpoint.cpp LIBS morvelin_checkpoint)

# Fuzzing the reader. The replay driver builds with any compiler (it replays
# files and writes a seed); the libFuzzer program needs clang.
option(MORVELIN_FUZZ "Build the libFuzzer target for the checkpoint reader (clang only)" OFF)
if(MORVELIN_BUILD_TESTS)
  add_executable(fuzz_checkpoint_replay ${CMAKE_SOURCE_DIR}/fuzz/fuzz_checkpoint.cpp)
  target_link_libraries(fuzz_checkpoint_replay PRIVATE morvelin_checkpoint)
  morvelin_warnings(fuzz_checkpoint_replay)
  add_test(NAME fuzz_checkpoint_replay_seed
           COMMAND fuzz_checkpoint_replay --write-seed ${CMAKE_BINARY_DIR}/fuzz_checkpoint_seed.th)
endif()
if(MORVELIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MORVELIN_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g)
  add_executable(fuzz_checkpoint
    ${CMAKE_SOURCE_DIR}/fuzz/fuzz_checkpoint.cpp ${CMAKE_SOURCE_DIR}/core/checkpoint.cpp
    ${CMAKE_SOURCE_DIR}/core/pickle.cpp ${CMAKE_SOURCE_DIR}/core/zip_archive.cpp)
  target_include_directories(fuzz_checkpoint PRIVATE ${CMAKE_SOURCE_DIR})
  # The fuzzing build skips CRC checks so that mutations reach the parsers.
  target_compile_definitions(fuzz_checkpoint PRIVATE MORVELIN_LIBFUZZER FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
  target_compile_options(fuzz_checkpoint PRIVATE ${fuzz_flags})
  target_link_options(fuzz_checkpoint PRIVATE ${fuzz_flags})
  target_link_libraries(fuzz_checkpoint PRIVATE nlohmann_json::nlohmann_json ZLIB::ZLIB)
  morvelin_warnings(fuzz_checkpoint)
endif()
