include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)

# orbalt_package(<name> [ROOMS <folder>...] [DEPS ...] [TEST_DEPS ...]): the package in the
# current folder. Every *.cpp beside the CMakeLists.txt and in each room (a subfolder named in
# ROOMS, and only those: nothing below is picked up unless it is listed) makes the static library
# orbalt_<name> (alias orbalt::<name>, include root src/); every *_test.cpp there makes its test
# program, whose tests register with CTest by name. The package's testing/ folder holds what only
# tests use (fakes, fixtures, helper scripts): its sources go into the test program alone.
function(orbalt_package name)
  cmake_parse_arguments(P "" "" "ROOMS;DEPS;TEST_DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(room IN LISTS P_ROOMS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${room})
      message(FATAL_ERROR "orbalt_package(${name}): no room ${room}")
    endif()
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp)
  endforeach()
  file(GLOB all CONFIGURE_DEPENDS ${patterns})
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.h)
  set(lib_sources)
  set(test_sources)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  foreach(f IN LISTS all test_support)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    if(rel IN_LIST ORBALT_UNITY_ALONE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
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
    add_executable(${name}_test ${test_sources} ${test_support})
    # Test code is mostly templates of GoogleTest and GoogleMock, compiled once and run once:
    # optimising it triples the build for nothing (the code under test stays optimised).
    target_compile_options(${name}_test PRIVATE -O0)
    target_link_libraries(${name}_test PRIVATE orbalt_${name} ${P_TEST_DEPS}
      orbalt::testutil GTest::gmock GTest::gtest_main)
    # A test named Slow... does a great deal of real work (tens of thousands of files): on a
    # loaded machine it may need more than the suite's limit for one test, which is there to
    # catch a test that hangs. Each test carries its package's name as its label, so that one
    # CTest run can pick packages (ctest -L).
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 TEST_FILTER "-*.Slow*"
      PROPERTIES ENVIRONMENT "ORBALT_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name})
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 TEST_FILTER "*.Slow*"
      PROPERTIES ENVIRONMENT "ORBALT_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS ${name} TIMEOUT 900)
  endif()
endfunction()

# orbalt_embed(<target> NAMESPACE <ns> FUNCTION <name> BASE <folder> [FILES <file>...]
#              [GLOB <pattern>...]): compiles the files, and every file below <folder> that a
# pattern matches (recursively), into <target> as a table of base::EmbeddedFile {path below
# <folder>, bytes}, sorted by path, returned by `std::span<const base::EmbeddedFile>
# <ns>::<name>()` (the package declares it). The table is made again when a file changes, and
# when a file is added or removed where a pattern looks.
function(orbalt_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;BASE" "FILES;GLOB" ${ARGN})
  if(E_GLOB)
    set(patterns)
    foreach(g IN LISTS E_GLOB)
      list(APPEND patterns ${E_BASE}/${g})
    endforeach()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
    list(APPEND E_FILES ${found})
  endif()
  set(paths)
  foreach(f IN LISTS E_FILES)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${E_BASE} ${abs})
    list(APPEND paths "${rel}")
  endforeach()
  list(REMOVE_DUPLICATES paths)
  list(SORT paths)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.cpp)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}_embedded.txt)
  list(JOIN paths "\n" joined)
  # The list of names is written only when it changed, so that adding a file rebuilds the table
  # and nothing else does.
  file(CONFIGURE OUTPUT ${listing} CONTENT "${joined}\n" @ONLY)
  set(deps)
  foreach(rel IN LISTS paths)
    list(APPEND deps ${E_BASE}/${rel})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DBASE=${E_BASE} -DLISTING=${listing} -DOUT=${out}
            -DNAMESPACE=${E_NAMESPACE} -DFUNCTION=${E_FUNCTION}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${deps} ${listing} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding the files of ${E_NAMESPACE}::${E_FUNCTION}"
    VERBATIM)
  # Each file is one string literal, far past the 65,536 characters that the standard asks every
  # compiler to take (clang's -Woverlength-strings); both compilers take it.
  set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
  target_sources(${target} PRIVATE ${out})
endfunction()
