# Each package (and each test binary) compiles as a few large translation units: the heavy
# headers (gRPC, protobuf, nlohmann/json, gtest) are parsed once per batch instead of once per
# file, which halves a cold build on two cores. File-local helpers must therefore have names
# that are unique within their package.
option(UNITY "Compile each package in batches (unity build)" ON)
set(JPROV_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
function(jprov_unity target)
  if(UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${JPROV_UNITY_BATCH})
  endif()
endfunction()

# jprov_library(NAME SOURCES ... DEPS ...): one static library per package.
function(jprov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  jprov_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# jprov_test(NAME SOURCES ... DEPS ... LABEL unit|integration|e2e): one GoogleTest binary per
# package; each test case becomes a ctest entry so that ctest -j runs them in parallel.
function(jprov_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test_env.cpp)
  jprov_unity(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "JPROV_BUILD_DIR=${PROJECT_BINARY_DIR}")
  # The source tree (fixtures) as a definition: a second ENVIRONMENT entry would not survive the
  # list splitting of test discovery.
  target_compile_definitions(${name} PRIVATE JPROV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
