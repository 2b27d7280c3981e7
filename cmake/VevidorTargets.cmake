# Helpers that give every module, test and benchmark the same shape.

# A loadable module: NAME.so in bin/, no "lib" prefix, C exports visible.
function(vevidor_module name)
    add_library(${name} MODULE ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()

# A subsystem library, part of gatecore.
function(vevidor_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(gatecore INTERFACE ${name})
endfunction()

# GoogleTest's and GoogleMock's headers, compiled once per build into a precompiled header that
# every test executable reuses (they cost each test source about 2.5 s of compiling otherwise).
# The holder is compiled as position-independent executable code, like the tests themselves:
# the compiler refuses a precompiled header made with other code-model flags.
function(vevidor_test_pch)
    if(TARGET vev_test_pch)
        return()
    endif()
    add_library(vev_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_pch.cpp)
    set_target_properties(vev_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(vev_test_pch PRIVATE -fPIE)
    target_link_libraries(vev_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(vev_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# A GoogleTest executable in tests/ that finds the modules in bin/ and is registered with CTest.
#   vevidor_test(name SOURCES a.cpp b.cpp LIBS vev_packet [LABELS slow])
# Tests labelled "slow" are the long end-to-end suites; the test command runs them beside the
# next build.
function(vevidor_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    vevidor_test_pch()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_precompile_headers(${name} REUSE_FROM vev_test_pch)
    # With the standard library's headers precompiled, GCC 12 no longer treats what it inlines
    # from them as system-header code and reports its known false positives on std::string and
    # std::vector copies (array bounds, string overflow and overread, restrict) in test bodies.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
            -Wno-stringop-overread -Wno-restrict)
    endif()
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        BUILD_RPATH "${VEVIDOR_BIN_DIR}")
    include(GoogleTest)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
        PROPERTIES ENVIRONMENT "VEVIDOR_BIN=${VEVIDOR_BIN_DIR}"
            ENVIRONMENT_MODIFICATION "LD_LIBRARY_PATH=set:${VEVIDOR_BIN_DIR}" TIMEOUT 120
            LABELS "${T_LABELS}"
        DISCOVERY_TIMEOUT 30)
endfunction()

# A Google Benchmark executable in bench/.
#   vevidor_bench(name SOURCES a.cpp LIBS vev_packet)
function(vevidor_bench name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark)
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
        BUILD_RPATH "${VEVIDOR_BIN_DIR}")
endfunction()
