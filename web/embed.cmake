# SPDX-License-Identifier: MIT
# Makes the lesson page: velmora.html with lesson.css, lesson.js and seeds_worker.js put in place of
# their markers and the WebAssembly module as base64, so that the page is one file that
# opens from file:// and from any static host.
# Called as: cmake -DOUTPUT=velmora.html -DSOURCE=web/ -DWASM=lesson.wasm -DVERSION=1.0 -P embed.cmake
function(read_source name out)
  file(READ "${SOURCE}/${name}" text)
  # The source's licence line is the file's; the page states its licence once, at its top.
  string(REGEX REPLACE "^// SPDX-License-Identifier: MIT\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
file(READ "${SOURCE}/velmora.html" page)
read_source(lesson.css css)
read_source(lesson.js js)
read_source(seeds_worker.js worker)
execute_process(COMMAND base64 -w 0 "${WASM}" OUTPUT_VARIABLE wasm RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR wasm STREQUAL "")
  message(FATAL_ERROR "base64 could not read ${WASM}")
endif()
string(REPLACE "/*@LESSON_CSS@*/" "${css}" page "${page}")
string(REPLACE "/*@LESSON_JS@*/" "${js}" page "${page}")
string(REPLACE "/*@SEEDS_WORKER_JS@*/" "${worker}" page "${page}")
string(REPLACE "@LESSON_WASM@" "${wasm}" page "${page}")
string(REPLACE "@VELMORA_VERSION@" "${VERSION}" page "${page}")
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
