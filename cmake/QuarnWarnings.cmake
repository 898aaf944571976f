# Warnings are on for every target of the project and must stay clean;
# QUARN_WERROR (on in scripts/test.sh, so in CI) makes each one an error, so
# a new warning fails the build that brought it. Generated code is compiled
# with -w and stays out of it.
option(QUARN_WERROR "Treat compiler warnings as errors" OFF)
function(quarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Clang checks the libraries' locking against their annotations (see
# quarn/ThreadSafety.h). Only the libraries: tests and benchmarks drive the
# re-entrant Mutex in ways the analysis cannot follow on purpose.
# QUARN_THREAD_SAFETY_ERRORS turns its findings into errors.
option(QUARN_THREAD_SAFETY_ERRORS "Fail the build on a thread-safety finding (clang)" OFF)
function(quarn_thread_safety target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
    if(QUARN_THREAD_SAFETY_ERRORS)
      target_compile_options(${target} PRIVATE -Werror=thread-safety)
    endif()
  endif()
endfunction()
