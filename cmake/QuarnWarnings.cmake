# Warnings are on for every target of the project and must stay clean.
function(quarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
