# talmora_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One module = one folder = one static library talmora_<name>; headers are included as
# "<name>/<file>.h" from src/. Headers under <name>/internal/ are the module's own (and its
# tests'): the ModuleFaces test fails when another module or a tool includes one.
# DEPS are what the public headers need; PRIVATE_DEPS only reach the module's own sources.
function(talmora_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(talmora_${name} STATIC ${ARG_SOURCES})
  target_include_directories(talmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(talmora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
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
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  # The locks are set once the cases are known, from a file CTest reads after the list of
  # cases: PROPERTIES of gtest_discover_tests flattens a list value, so a second lock would
  # be lost and an empty LABELS would turn the lock into a label.
  if(ARG_RESOURCE_LOCK)
    set(locks ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
    file(WRITE ${locks}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks})
  endif()
endfunction()

function(talmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# talmora_build_settings(<name> [TALMORA_<SETTING> <value>]...)
# An object library with build settings of its own: the configuration's values, with the
# given ones replaced. Linking its objects into a program gives that program these values
# while it shares every library with the rest of the build.
function(talmora_build_settings name)
  set(settings TALMORA_UPDATE_URL TALMORA_GAME_SERVER_HOST TALMORA_PUBLIC_KEY TALMORA_VERSION
               TALMORA_WEBSITE_URL TALMORA_DISCORD_URL TALMORA_WEBVIEW_HELP_URL)
  cmake_parse_arguments(ARG "" "${settings}" "" ${ARGN})
  foreach(setting IN LISTS settings)
    if(DEFINED ARG_${setting})
      set(${setting} "${ARG_${setting}}")
    endif()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/core/build_settings.cpp.in ${source} @ONLY)
  add_library(${name} OBJECT ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
