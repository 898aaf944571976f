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
