# Helpers that keep the per-area cmake files short.

function(morvelin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# morvelin_area(NAME SOURCES ... [LIBS ...])
# A static library morvelin_<NAME> that becomes part of morvelin_core. Called
# from core/<NAME>/CMakeLists.txt; SOURCES are relative to that folder.
function(morvelin_area name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(target morvelin_${name})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_LIBS})
  morvelin_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY MORVELIN_CORE_AREAS ${target})
endfunction()

# morvelin_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name])
# SOURCES are relative to the top of the source tree (tests/...).
# One GoogleTest executable in bin/, registered with CTest. Tests run with the
# offscreen Qt platform and find ../shared through MORVELIN_SHARED_DIR (known
# to test_support.cpp only, so pointing it elsewhere rebuilds one file).
# LABELS (default: unit), for `ctest -L <label>`:
#   unit    quick checks of one area, seconds for the whole set;
#   parity  comparisons with the reference outputs in ../shared, or runs of
#           the real networks (slow: LibTorch or the models load per test);
#   gui     Qt widgets, windows, workers and the program itself;
#   device  needs an audio output (a private JACK server) or a GPU.
# Tests that need ../shared skip themselves when it is absent. Tests with the
# same RESOURCE_LOCK never run at the same time.
function(morvelin_test name)
  if(NOT MORVELIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  if(NOT TARGET morvelin_test_support)
    add_library(morvelin_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/test_support.cpp)
    target_include_directories(morvelin_test_support PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(morvelin_test_support PUBLIC nlohmann_json::nlohmann_json GTest::gtest)
    target_compile_definitions(morvelin_test_support PRIVATE
      MORVELIN_SHARED_DIR="${MORVELIN_SHARED_DIR}"
      MORVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    morvelin_warnings(morvelin_test_support)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} morvelin_test_support GTest::gtest GTest::gtest_main)
  morvelin_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "${T_LABELS}" ${lock})
endfunction()

# morvelin_bench(NAME SOURCES ... [LIBS ...]) — a Google Benchmark program;
# SOURCES are relative to the top of the source tree (bench/...).
function(morvelin_bench name)
  if(NOT MORVELIN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM B_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE MORVELIN_SHARED_DIR="${MORVELIN_SHARED_DIR}")
  morvelin_warnings(${name})
endfunction()

# morvelin_gui_area(NAME SOURCES ... [LIBS ...])
# SOURCES are relative to the top of the source tree (gui/...).
# A static Qt library morvelin_gui_<NAME> (moc on, QT_NO_KEYWORDS so torch
# headers stay usable) that becomes part of morvelin_gui. It links Qt Core
# and what LIBS names: the Qt modules beyond Core and the engine areas the
# part uses, so that a test of one part loads only what that part needs.
function(morvelin_gui_area name)
  if(NOT MORVELIN_BUILD_GUI)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(target morvelin_gui_${name})
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  add_library(${target} STATIC ${A_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(${target} PUBLIC Qt6::Core ${A_LIBS})
  morvelin_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY MORVELIN_GUI_AREAS ${target})
endfunction()
