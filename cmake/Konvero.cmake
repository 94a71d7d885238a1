# Helpers that keep every test, benchmark and fuzzer declared the same way.

# konvero_test(NAME SOURCES a.cpp b.cpp LIBS pack ...)
# One GoogleTest program; its cases are registered with ctest one by one.
function(konvero_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# konvero_bench(NAME SOURCES a.cpp LIBS ...)
# A Google Benchmark program; `make bench` runs every one of them.
function(konvero_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY KONVERO_BENCHES ${name})
endfunction()

# konvero_fuzzer(NAME SOURCES a.cpp LIBS ...)
# A libFuzzer target; `make fuzz` builds them with clang and runs each one.
function(konvero_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# konvero_layer_manifest(lib ...)
# Writes build/layers.txt: for each library its source folder, sources and direct links, so that
# scripts/check-layers can hold every #include to what the including library links.
function(konvero_layer_manifest)
  set(content "")
  foreach(lib ${ARGN})
    string(APPEND content "${lib}|$<TARGET_PROPERTY:${lib},SOURCE_DIR>|$<TARGET_PROPERTY:${lib},SOURCES>|$<TARGET_PROPERTY:${lib},LINK_LIBRARIES>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${content}")
endfunction()
