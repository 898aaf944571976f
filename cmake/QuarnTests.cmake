# quarn_add_test(<name> [PROGRAM] [SOURCES <file>...] [LIBRARIES <target>...]
#                [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>...])
#
# One test program and one CTest test, both called <name>, built from
# <name>.cpp unless SOURCES says otherwise. By default the program is a
# GoogleTest one: it links libquarn, the library's internals
# (quarn::internal, for the header-only units a test compiles into itself)
# and GoogleTest with its main, and finds the shared test support of tests/.
# With PROGRAM it is a plain program that links libquarn alone and passes by
# exiting with status 0 (for behaviour at process start-up and exit, which a
# test framework hides). LIBRARIES are linked as well. The test runs in the
# current binary directory; TIMEOUT defaults to 600 s (300 s for PROGRAM).
function(quarn_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "PROGRAM" "TIMEOUT" "SOURCES;LIBRARIES;ENVIRONMENT")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quarn_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE quarn::quarn ${T_LIBRARIES})
  if(T_PROGRAM)
    set(timeout 300)
  else()
    set(timeout 600)
    target_link_libraries(${name} PRIVATE quarn::internal GTest::gtest GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  quarn_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
