# cmake -DROOT=<source dir> -P check_module_faces.cmake
# Fails when a file reaches past a module's face: another module's internal/ header, or an
# OS header outside src/platform/ (the window's GTK file is the one other place allowed).
# A module's tests see its internals; tests/e2e crosses modules on purpose and may too.
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/tools/*.h
     ${ROOT}/tools/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.cpp)
set(os_header_pattern
    "#include <(unistd|fcntl|spawn|poll|pthread|signal|dirent|pwd|termios|dlfcn|windows)\\.h>|#include <(sys|netinet|arpa|gtk|gdk|glib|gio|webkit2|webkit)/")
set(faults "")
foreach(path IN LISTS sources)
  file(STRINGS ${ROOT}/${path} includes REGEX "^#include ")
  string(REGEX MATCH "^(src|tests)/([a-z0-9]+)/" owner "${path}")
  set(owner_module "${CMAKE_MATCH_2}")
  foreach(line IN LISTS includes)
    if(line MATCHES "#include \"([a-z]+)/internal/" AND NOT CMAKE_MATCH_1 STREQUAL owner_module
       AND NOT owner_module STREQUAL "e2e")
      list(APPEND faults "${path}: ${line} (internal to ${CMAKE_MATCH_1})")
    endif()
    if(path MATCHES "^(src|tools)/" AND NOT path MATCHES "^src/platform/"
       AND NOT path MATCHES "^src/launcher/window_[a-z]+_gtk\\.cpp$" AND line MATCHES "${os_header_pattern}")
      list(APPEND faults "${path}: ${line} (OS header outside src/platform/)")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "module faces crossed:\n  ${text}")
endif()
