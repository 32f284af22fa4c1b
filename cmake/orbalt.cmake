# orbalt_package(<name> [DEPS ...] [TEST_DEPS ...]): the package in the current folder.
# Every *.cpp beside the CMakeLists.txt makes the static library orbalt_<name> (alias
# orbalt::<name>, include root src/); every *_test.cpp makes its test program, whose tests
# register with CTest by name.
function(orbalt_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    add_library(orbalt_${name} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(orbalt_${name} INTERFACE)  # headers only
    set(scope INTERFACE)
  endif()
  add_library(orbalt::${name} ALIAS orbalt_${name})
  target_include_directories(orbalt_${name} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orbalt_${name} ${scope} ${P_DEPS})
  if(ORBALT_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    # Test code is mostly templates of GoogleTest and GoogleMock, compiled once and run once:
    # optimising it triples the build for nothing (the code under test stays optimised).
    target_compile_options(${name}_test PRIVATE -O0)
    target_link_libraries(${name}_test PRIVATE orbalt_${name} ${P_TEST_DEPS}
      orbalt::testutil GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "ORBALT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
