# talmora_module(<name> SOURCES ... [DEPS ...])
# One module = one folder = one static library talmora_<name>; headers are included as
# "<name>/<file>.h" from src/.
function(talmora_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(talmora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(talmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(talmora_${name} PUBLIC ${ARG_DEPS})
  talmora_warnings(talmora_${name})
endfunction()

# talmora_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# One test executable run through CTest; gtest_discover_tests keeps each case visible.
# Cases that share a RESOURCE_LOCK (the X display, the relay's fixed ports) never run at
# the same time under ctest -j.
function(talmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} talmora_test_support GTest::gmock GTest::gtest_main)
  talmora_warnings(${name})
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

function(talmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()
