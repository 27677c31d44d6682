# Every external dependency, found once, as imported targets the areas link.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 2 REQUIRED CONFIG)  # morvelin-cli's argument parsing
# ONNX model files are read as ONNX's ModelProto (libonnx-dev; its protobuf
# classes need libprotobuf, found first for the protobuf::libprotobuf target).
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED CONFIG)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(Torch REQUIRED)
if(MORVELIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Where the read-only reference data for tests lies (models and fixtures).
set(MORVELIN_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH
    "Folder holding models/ and fixtures/ for tests")
get_filename_component(MORVELIN_SHARED_DIR "${MORVELIN_SHARED_DIR}" ABSOLUTE)

# ONNX Runtime: the shared library unpacked by scripts/setup.sh from the npm
# package onnxruntime-node (it ships no headers; core/onnx/onnx_api.h declares the
# C API entry we use). Copied into lib/ of the build tree so executables find
# it through their run path ($ORIGIN/../lib), as after installation.
set(MORVELIN_ORT_VERSION "1.20.1")
set(MORVELIN_ORT_DIR "${CMAKE_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH
    "Folder holding libonnxruntime.so.<version>")
set(ort_file "${MORVELIN_ORT_DIR}/libonnxruntime.so.${MORVELIN_ORT_VERSION}")
if(NOT EXISTS "${ort_file}")
  message(FATAL_ERROR "ONNX Runtime not found at ${ort_file}; run scripts/setup.sh")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
file(COPY_FILE "${ort_file}" "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.${MORVELIN_ORT_VERSION}"
     ONLY_IF_DIFFERENT)
file(CREATE_LINK "libonnxruntime.so.${MORVELIN_ORT_VERSION}"
     "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1" SYMBOLIC)
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.${MORVELIN_ORT_VERSION}"
  IMPORTED_SONAME "libonnxruntime.so.1")
install(FILES "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.${MORVELIN_ORT_VERSION}"
              "${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1"
        DESTINATION lib)

if(MORVELIN_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Svg)
endif()
