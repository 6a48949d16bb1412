# Precompiled headers: most of a cold build's time went into parsing the same Boost.Asio/Beast,
# cpp-httplib, nlohmann/json and GoogleTest headers in every source file. Each header set below is
# compiled once, in a target of its own, and reused by every target built with the same flags and
# definitions (a precompiled header whose macros differ would be ignored, with a warning). GCC only:
# clang rejects a reused header outright when a target's flags differ. Off unless asked for
# (-DTOLKARIS_PRECOMPILED_HEADERS=ON in a g++ build).
option(TOLKARIS_PRECOMPILED_HEADERS "Precompile the heavy library headers once per flag set (GCC)" OFF)
if(TOLKARIS_PRECOMPILED_HEADERS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "TOLKARIS_PRECOMPILED_HEADERS needs GCC")
endif()

# Kept lean on purpose: a header set of everything (all of Boost.Asio and Beast) came to 400 MB and
# made small sources slower to build than without it.
set(TOLKARIS_PCH_STD <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <string>
    <thread> <vector> <nlohmann/json.hpp>)
set(TOLKARIS_PCH_ASIO <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/use_awaitable.hpp>)
set(TOLKARIS_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# tolkaris_add_pch(<name> HEADERS <headers...> LIBS <libs...> [DEFINITIONS <defs...>]): a target
# that compiles <headers> with the usage requirements of <libs>.
function(tolkaris_add_pch name)
  if(NOT TOLKARIS_PRECOMPILED_HEADERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS;DEFINITIONS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Compiles the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${source})
  # The warning flags too: -Wpedantic changes what the compiler predefines.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tolkaris::warnings)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# tolkaris_use_pch(<name> <targets...>): the targets include <name>'s precompiled header.
function(tolkaris_use_pch name)
  if(NOT TOLKARIS_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM ${name})
  endforeach()
endfunction()

# The engine (Asio, no cpp-httplib), the stand-ins (cpp-httplib with TLS), the API (also PortAudio,
# whose flags add -pthread) and their tests.
tolkaris_add_pch(tolkaris_pch_engine HEADERS ${TOLKARIS_PCH_STD} ${TOLKARIS_PCH_ASIO}
  LIBS Boost::headers nlohmann_json::nlohmann_json DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
tolkaris_add_pch(tolkaris_pch_http HEADERS ${TOLKARIS_PCH_STD} <httplib.h>
  LIBS Boost::headers nlohmann_json::nlohmann_json PkgConfig::HTTPLIB DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
tolkaris_add_pch(tolkaris_pch_api HEADERS ${TOLKARIS_PCH_STD} <httplib.h>
  LIBS Boost::headers nlohmann_json::nlohmann_json PkgConfig::HTTPLIB PkgConfig::PORTAUDIO
  DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
if(TOLKARIS_BUILD_TESTS)
  tolkaris_add_pch(tolkaris_pch_test HEADERS ${TOLKARIS_PCH_STD} <httplib.h> ${TOLKARIS_PCH_TEST}
    LIBS Boost::headers nlohmann_json::nlohmann_json PkgConfig::HTTPLIB GTest::gtest GTest::gmock
    DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
  tolkaris_add_pch(tolkaris_pch_api_test HEADERS ${TOLKARIS_PCH_STD} <httplib.h> ${TOLKARIS_PCH_TEST}
    LIBS Boost::headers nlohmann_json::nlohmann_json PkgConfig::HTTPLIB PkgConfig::PORTAUDIO GTest::gtest GTest::gmock
    DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
endif()
