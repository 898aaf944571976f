# Writes OUTPUT, a C++ source defining the character array NAME that holds
# the text of INPUT: the WSDL travels inside the service library, so the
# service serves the very interface it was built from.
file(READ ${INPUT} text)
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}.\n"
  "extern const char ${NAME}[];\n"
  "__attribute__((visibility(\"hidden\"))) extern const char ${NAME}[] = R\"quarnembed(${text})quarnembed\";\n")
