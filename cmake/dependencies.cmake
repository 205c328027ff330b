# Every library comes from Debian packages (scripts/install-deps.sh); nothing is fetched here.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

# Standalone Asio is header-only.
add_library(talmora_asio INTERFACE)
target_compile_definitions(talmora_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(talmora_asio INTERFACE Threads::Threads)

# cpp-httplib. Debian ships it split: the header declares, libcpp-httplib defines, and its
# compile flags (OpenSSL, zlib, brotli support) change the classes' layout, so both come
# from its pkg-config file.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(talmora_httplib INTERFACE)
target_link_libraries(talmora_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)

if(TALMORA_WINDOW)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
endif()

if(TALMORA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TALMORA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Sanitizer build: -DTALMORA_SANITIZE=ON (see CMakePresets.json).
option(TALMORA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TALMORA_SANITIZE)
  # No vptr check: the window programs export their symbols, so the browser engine's own
  # shared pointers run through our instrumented template copies, whose type check cannot
  # know the engine's types and reports a fault that is not there.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# Race detector build of the concurrent parts: -DTALMORA_TSAN=ON (the "tsan" preset). The
# window stays out: GLib and WebKitGTK are not instrumented and would only report noise.
option(TALMORA_TSAN "Build with ThreadSanitizer" OFF)
if(TALMORA_TSAN)
  if(TALMORA_SANITIZE OR TALMORA_WINDOW)
    message(FATAL_ERROR "TALMORA_TSAN goes without TALMORA_SANITIZE and without TALMORA_WINDOW")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
