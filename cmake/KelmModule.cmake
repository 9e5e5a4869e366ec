# One static library per folder under src/, built from every .cpp that is not a
# test; one test executable per folder from its *_test.cpp files. Files added to
# a folder are picked up on the next build without editing this file.

set(KELM_MODULES "")

# Unity builds: each library and test program compiles its files in batches,
# so the standard library, {fmt}, JSON and GoogleTest headers are parsed once
# per batch instead of once per file (most of a cold build went to parsing
# them again). A batch shares one translation unit, so file-local names
# (anonymous namespaces, statics, macros) must be unique within a module.
option(KELM_UNITY_BUILD "Compile each module's files in batches (unity build)" ON)
set(KELM_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch (0: the whole target)")

function(kelm_unity target)
  if(KELM_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELM_UNITY_BATCH_SIZE})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes every .cpp a batch includes for a header, and so warns of a
      # class whose member uses a type from the file's anonymous namespace
      # as if that class were shared between translation units. It is not.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(kelm_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  # Platform halves: only the host's half is compiled.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/windows/")
  endif()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${stub} "// module ${name} has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(kelm_${name} STATIC ${srcs})
  target_include_directories(kelm_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(kelm_${name} PRIVATE ${KELM_WARNINGS})
  target_link_libraries(kelm_${name} PUBLIC ${M_DEPS})
  kelm_unity(kelm_${name})
  set(KELM_MODULES ${KELM_MODULES} ${name} PARENT_SCOPE)
endfunction()

function(kelm_module_tests)
  include(GoogleTest)
  foreach(name IN LISTS KELM_MODULES)
    if(CMAKE_CROSSCOMPILING AND NOT name IN_LIST KELM_WINDOWS_TEST_MODULES)
      # Their tests still call POSIX directly (setenv, mkdtemp, /bin/sh):
      # not built for Windows until ported.
      continue()
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*_test.cpp)
    if(WIN32)
      list(FILTER tests EXCLUDE REGEX "/posix/")
    else()
      list(FILTER tests EXCLUDE REGEX "/windows/")
    endif()
    if(NOT tests)
      continue()
    endif()
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${KELM_WARNINGS})
    target_link_libraries(${name}_test PRIVATE kelm_${name} GTest::gmock GTest::gtest_main)
    kelm_unity(${name}_test)
    # The fake server and CLI harness sit on the network layer; the layers
    # below it test without them.
    if(NOT name STREQUAL "base" AND NOT name STREQUAL "platform")
      target_link_libraries(${name}_test PRIVATE kelm_test_support)
    endif()
    set(path_root "")
    if(CMAKE_CROSSCOMPILING AND WIN32)
      # Under wine the build tree is reached through drive Z:.
      set(path_root "Z:")
    endif()
    target_compile_definitions(${name}_test PRIVATE
      KELM_BINARY="${path_root}$<TARGET_FILE:kelm>"
      KELM_SOURCE_DIR="${path_root}${CMAKE_SOURCE_DIR}"
      KELM_FIXTURES_DIR="${path_root}${CMAKE_SOURCE_DIR}/tests/fixtures")
    # Tests that run the real program through the CLI harness live in cmd.
    if(name STREQUAL "cmd")
      add_dependencies(${name}_test kelm)
    endif()
    if(CMAKE_CROSSCOMPILING)
      # A wine start costs about 2 s: one CTest entry per executable, run
      # through CMAKE_CROSSCOMPILING_EMULATOR, instead of one per test case.
      add_test(NAME ${name}_test COMMAND ${name}_test)
      set_tests_properties(${name}_test PROPERTIES TIMEOUT 900)
    else()
      # Labelled by module, so a sanitizer job can run some modules only
      # (ctest -L); the sanitizer presets raise the per-test limit.
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${KELM_TEST_TIMEOUT} LABELS ${name})
    endif()
  endforeach()
endfunction()
