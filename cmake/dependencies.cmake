# Every library comes from Debian's packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian builds cpp-httplib as a shared library with OpenSSL, zlib and Brotli support.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# The acoustic echo canceller that keeps the program's own speech out of the microphone.
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # PortAudio's sound library underneath, for releasing what the device probe loaded.
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  # The desktop's sound server: the backend's audio layer on Linux.
  pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
endif()
# Speech played faster at the same pitch; Debian ships no pkg-config file for it.
find_path(SONIC_INCLUDE_DIR sonic.h REQUIRED)
find_library(SONIC_LIBRARY sonic REQUIRED)
add_library(tolkaris_sonic INTERFACE)
target_include_directories(tolkaris_sonic SYSTEM INTERFACE ${SONIC_INCLUDE_DIR})
target_link_libraries(tolkaris_sonic INTERFACE ${SONIC_LIBRARY})
add_library(tolkaris::sonic ALIAS tolkaris_sonic)

if(TOLKARIS_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TOLKARIS_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
