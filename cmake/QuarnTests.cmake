# quarn_add_test(<name> [PROGRAM | COMMAND <command> [<arg>...]]
#                [SOURCES <file>...] [LIBRARIES <target>...]
#                [DEFINITIONS <definition>...] [DEPENDS <target>...]
#                [TEST_NAME <test>] [ARGS <arg>...]
#                [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value>...]
#                [TSAN_SUPPRESSIONS <file>] [RUN_SERIAL]
#                [WORKING_DIRECTORY <dir>] [SKIP_RETURN_CODE <code>])
#
# The one way a test joins the build: a test program <name> and a CTest test
# of the same name (TEST_NAME gives the test another one).
#
# Kinds of test:
# - by default a GoogleTest program built from <name>.cpp (or SOURCES): it
#   links libquarn, the library's internals (quarn::internal, for the
#   header-only units a test compiles into itself) and GoogleTest with its
#   main, and includes the shared fixtures of tests/ (TestSupport.h);
# - PROGRAM: a plain program, linking libquarn, that passes by exiting with
#   status 0 (for behaviour at process start-up and exit, which a test
#   framework hides); it may include TestSupport.h as well;
# - COMMAND: no program is built; the test runs <command> with its
#   arguments (a script, or a program built elsewhere with its options).
#   An argument with a semicolon does not pass through a CMake list
#   whole: a shell script goes into a file of its own.
#
# Programs: LIBRARIES are linked as well (quarn_test_support for the one
# quarn_wait of the programs that link the remote-control client); the
# DEFINITIONS are the program's compile definitions (e.g. where a program it
# starts is built, as $<TARGET_FILE:...>); DEPENDS names targets that must be
# built before it, such as those programs. Warnings as for every target.
#
# The test: ARGS follow the program on its command line; it runs in
# WORKING_DIRECTORY (default: the current binary directory) with a TIMEOUT
# (default 600 s, 300 s for PROGRAM and COMMAND); RUN_SERIAL keeps other
# tests from running beside it (busy multi-process tests whose time-outs
# the rest of the suite would stretch); SKIP_RETURN_CODE is the exit status
# that reports it as skipped. Its environment is ENVIRONMENT after the
# sanitizers' settings of the build (QUARN_SANITIZER_ENVIRONMENT, from
# QuarnSanitize.cmake); under ThreadSanitizer TSAN_SUPPRESSIONS adds a
# suppressions file to them, for code the sanitizer cannot see into.
function(quarn_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "PROGRAM;RUN_SERIAL"
    "TEST_NAME;TIMEOUT;TSAN_SUPPRESSIONS;WORKING_DIRECTORY;SKIP_RETURN_CODE"
    "COMMAND;SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;ARGS;ENVIRONMENT")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quarn_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(T_COMMAND AND (T_PROGRAM OR T_SOURCES OR T_LIBRARIES OR T_DEFINITIONS OR T_DEPENDS))
    message(FATAL_ERROR "quarn_add_test(${name}): COMMAND builds no program "
                        "(no PROGRAM, SOURCES, LIBRARIES, DEFINITIONS or DEPENDS)")
  endif()
  set(test ${name})
  if(T_TEST_NAME)
    set(test ${T_TEST_NAME})
  endif()

  if(T_COMMAND)
    set(command ${T_COMMAND})
    set(timeout 300)
  else()
    if(NOT T_SOURCES)
      set(T_SOURCES ${name}.cpp)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE quarn::quarn ${T_LIBRARIES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(T_PROGRAM)
      set(timeout 300)
    else()
      set(timeout 600)
      target_link_libraries(${name} PRIVATE quarn::internal GTest::gtest GTest::gtest_main)
    endif()
    if(T_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
    endif()
    if(T_DEPENDS)
      add_dependencies(${name} ${T_DEPENDS})
    endif()
    quarn_warnings(${name})
    set(command ${name})
  endif()
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  set(workdir ${CMAKE_CURRENT_BINARY_DIR})
  if(T_WORKING_DIRECTORY)
    set(workdir ${T_WORKING_DIRECTORY})
  endif()

  add_test(NAME ${test} COMMAND ${command} ${T_ARGS} WORKING_DIRECTORY ${workdir})
  set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  if(T_RUN_SERIAL)
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(DEFINED T_SKIP_RETURN_CODE)
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
  endif()

  set(environment ${QUARN_SANITIZER_ENVIRONMENT})
  if(T_TSAN_SUPPRESSIONS AND "thread" IN_LIST QUARN_SANITIZE)
    list(TRANSFORM environment REPLACE "^TSAN_OPTIONS=.*$"
         "TSAN_OPTIONS=${QUARN_TSAN_OPTIONS}:suppressions=${T_TSAN_SUPPRESSIONS}")
  endif()
  list(APPEND environment ${T_ENVIRONMENT})
  if(environment)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
