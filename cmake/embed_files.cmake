# Builds files into a program as byte arrays. Included, it defines
#   orvane_embed_files(<var> NAME <file.cpp> COMMENT <text> ENTRIES <symbol>=<path> ...)
# which generates <file.cpp> in the current binary folder and sets <var> to its path; each
# symbol becomes a function returning std::string_view over the file's bytes. Run as a
# script (cmake -DOUT=<file.cpp> -DENTRIES="<symbol>=<path>|..." -P embed_files.cmake),
# it writes that file, and touches it only when its text changes.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(ORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(orvane_embed_files var)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "NAME;COMMENT" "ENTRIES")
    set(files)
    foreach(entry ${ARG_ENTRIES})
      string(REGEX REPLACE "^[^=]*=" "" path ${entry})
      list(APPEND files ${path})
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME})
    string(REPLACE ";" "|" entries_arg "${ARG_ENTRIES}")
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DENTRIES=${entries_arg}" -P ${ORVANE_EMBED_SCRIPT}
      DEPENDS ${files} ${ORVANE_EMBED_SCRIPT}
      COMMENT "${ARG_COMMENT}"
      VERBATIM)
    set(${var} ${out} PARENT_SCOPE)
  endfunction()
  return()
endif()

set(text "// Made by embed_files.cmake from the files it names; not edited by hand.\n#include <string_view>\n\n")
string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
foreach(entry ${ENTRIES})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 symbol)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND text "namespace {\nconst unsigned char ${symbol}_bytes[] = {\n${bytes}0};\n}  // namespace\n")
  string(APPEND text "std::string_view ${symbol}() {\n  return {reinterpret_cast<const char*>(${symbol}_bytes), ${size}};\n}\n\n")
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
