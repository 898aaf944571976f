# QUARN_SANITIZE: empty, or a list of sanitizers (address;undefined, thread).
# Applied to the whole build so libraries, tests and examples agree.
if(QUARN_SANITIZE)
  list(JOIN QUARN_SANITIZE "," _quarn_san)
  add_compile_options(-fsanitize=${_quarn_san} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_quarn_san})
  if("undefined" IN_LIST QUARN_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# The sanitizers' run-time settings for every test registered with
# quarn_add_test() (and so for the programs a test starts, which inherit
# them): each stops at its first finding and shows where. scripts/test.sh and
# scripts/repeat.sh give the same settings to what they run themselves.
set(QUARN_SANITIZER_ENVIRONMENT "")
if("address" IN_LIST QUARN_SANITIZE)
  list(APPEND QUARN_SANITIZER_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endif()
if("undefined" IN_LIST QUARN_SANITIZE)
  list(APPEND QUARN_SANITIZER_ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
set(QUARN_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1")
if("thread" IN_LIST QUARN_SANITIZE)
  list(APPEND QUARN_SANITIZER_ENVIRONMENT "TSAN_OPTIONS=${QUARN_TSAN_OPTIONS}")
endif()
