# tolkaris_add_test_suites(<prefix> <dir> LABEL <label> TIMEOUT <s> LIBS <libs...>)
# Every folder below <dir> that holds *.cpp files becomes one GoogleTest executable named
# <prefix>_<path>, the folder's path below <dir> with "/" as "_" (unit/engine/audio: unit_engine_audio),
# registered with ctest under <label>. Suites stay separate so a change in one area never stops
# another area's tests from building.
function(tolkaris_add_test_suites prefix dir)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cpp)
  set(folders "")
  foreach(source IN LISTS all_sources)
    get_filename_component(folder ${source} DIRECTORY)
    if(folder)
      list(APPEND folders ${folder})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  foreach(folder IN LISTS folders)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/${folder}/*.cpp)
    string(REPLACE "/" "_" name ${folder})
    set(target ${prefix}_${name})
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tolkaris::warnings)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
