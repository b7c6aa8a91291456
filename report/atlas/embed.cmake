# SPDX-License-Identifier: MIT
# Turns the atlas page's sources into a C++ file of byte arrays, at build time, so that
# the page's HTML, script and style stay files of their own.
# Called as: cmake -DOUTPUT=file.cpp -DINPUTS="a;b;c" -DNAMES="A;B;C" -P embed.cmake
set(text "// Generated from report/atlas/ by embed.cmake; edit those files, not this one.\n")
string(APPEND text "#include \"report/AtlasSources.h\"\n\nnamespace velmora::report {\n\n")
list(LENGTH INPUTS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET INPUTS ${i} input)
  list(GET NAMES ${i} name)
  # The source's licence line (its first, if it is one) is the file's, not the page's:
  # pages stay byte for byte what they were.
  file(READ "${input}" first LIMIT 80)
  set(offset 0)
  if(first MATCHES "^(//|<!--) SPDX-License-Identifier")
    string(FIND "${first}" "\n" newline)
    math(EXPR offset "${newline} + 1")
  endif()
  file(READ "${input}" hex OFFSET ${offset} HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "namespace {\nconst char ${name}Bytes[] = { ${bytes} };\n}\n")
  string(APPEND text "const std::string_view ${name}(${name}Bytes, ${size});\n\n")
endforeach()
string(APPEND text "} // namespace velmora::report\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
