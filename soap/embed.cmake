# Writes OUTPUT, a C++ source defining the character array NAME that holds
# the text of INPUT: the WSDL travels inside the service library, so the
# service serves the very interface it was built from, and the console page
# is edited as HTML, CSS and script and served as one document. A line
# "@inline FILE@" in INPUT is replaced by the text of FILE (beside INPUT).
file(READ ${INPUT} text)
get_filename_component(dir ${INPUT} DIRECTORY)
string(REGEX MATCHALL "@inline [A-Za-z0-9_.-]+@" marks "${text}")
foreach(mark IN LISTS marks)
  string(REGEX REPLACE "@inline ([A-Za-z0-9_.-]+)@" "\\1" name "${mark}")
  file(READ ${dir}/${name} part)
  string(REPLACE "${mark}" "${part}" text "${text}")
endforeach()
if(text MATCHES "\\)quarnembed\"")
  message(FATAL_ERROR "${INPUT}: the text holds the literal's closing delimiter")
endif()
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}.\n"
  "extern const char ${NAME}[];\n"
  "__attribute__((visibility(\"hidden\"))) extern const char ${NAME}[] = R\"quarnembed(${text})quarnembed\";\n")
