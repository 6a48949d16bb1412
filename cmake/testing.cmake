# tolkaris_add_test_suites(<prefix> <dir> LABEL <label> TIMEOUT <s> LIBS <libs...>)
# Every sub-folder of <dir> that holds *.cpp files becomes one GoogleTest executable named
# <prefix>_<folder>, registered with ctest under <label>. Suites stay separate so a change in one
# area never stops another area's tests from building.
function(tolkaris_add_test_suites prefix dir)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB children RELATIVE ${dir} ${dir}/*)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${dir}/${child})
      continue()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/${child}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target ${prefix}_${child})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tolkaris::warnings)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
