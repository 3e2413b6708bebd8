# qn_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library of the in-house tree: public headers in include/, code in src/.
function(qn_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qn_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [ENVIRONMENT ...] [TIMEOUT s])
# A GoogleTest binary whose cases are registered one by one with CTest.
function(qn_test target)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QN_WARNINGS})
  target_compile_definitions(${target} PRIVATE QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               QN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# qn_fuzz(<name> FUZZER <file> SOURCES ... [SECONDS n] [LIBS ...])
# A libFuzzer target, built with clang by a script when the test runs (the
# main build is GCC), and run for a bounded time.
function(qn_fuzz name)
  if(NOT QN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "FUZZER;SECONDS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  set(srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FUZZER})
  foreach(s ${ARG_SOURCES})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set(incs ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${ARG_INCLUDES})
  string(JOIN ":" srcs_joined ${srcs})
  string(JOIN ":" incs_joined ${incs})
  string(JOIN ":" libs_joined ${ARG_LIBS})
  add_test(NAME fuzz.${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh ${name} ${ARG_SECONDS}
            ${CMAKE_BINARY_DIR}/fuzz "${srcs_joined}" "${incs_joined}" "${libs_joined}")
  math(EXPR timeout "${ARG_SECONDS} + 240")
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()

# qn_bench(<target> SOURCES ... [DEPS ...])
function(qn_bench target)
  if(NOT QN_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${QN_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
