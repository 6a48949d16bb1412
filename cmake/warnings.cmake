# Warning flags shared by every target of the project.
add_library(tolkaris_warnings INTERFACE)
add_library(tolkaris::warnings ALIAS tolkaris_warnings)
target_compile_options(tolkaris_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${TOLKARIS_WARNINGS_AS_ERRORS}>:-Werror>)
