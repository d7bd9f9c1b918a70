# cmake -DOUTPUT=file.cpp -DROOT=root.der -DQSIGN=qsign.der -P EmbedChainCerts.cmake
# Writes a C++ source holding the two DER certificates as byte arrays (empty ones when ROOT and QSIGN
# are empty). Each file must be exactly one DER SEQUENCE, so that a PEM file or a truncated download
# is refused at build time. The output is replaced only when its text changes.

function(der_array path var_name out_text)
  if(path STREQUAL "")
    set(${out_text} "const ByteView ${var_name}{};\n" PARENT_SCOPE)
    return()
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size LESS 4)
    message(FATAL_ERROR "${path}: not a DER certificate (too short)")
  endif()
  string(SUBSTRING "${hex}" 0 2 tag)
  string(SUBSTRING "${hex}" 2 2 first)
  math(EXPR first "0x${first}")
  if(NOT tag STREQUAL "30")
    message(FATAL_ERROR "${path}: not a DER certificate (no SEQUENCE; PEM files must be converted to DER)")
  endif()
  if(first LESS 128)
    math(EXPR total "2 + ${first}")
  else()
    math(EXPR count "${first} - 128")
    if(count LESS 1 OR count GREATER 3)
      message(FATAL_ERROR "${path}: not a DER certificate (length form)")
    endif()
    math(EXPR digits "${count} * 2")
    string(SUBSTRING "${hex}" 4 ${digits} value)
    math(EXPR value "0x${value}")
    math(EXPR total "2 + ${count} + ${value}")
  endif()
  if(NOT total EQUAL size)
    message(FATAL_ERROR "${path}: not one DER element (${size} bytes, the element says ${total})")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 row)
  string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
  get_filename_component(name "${path}" NAME)
  set(${out_text}
      "// ${name}, ${size} bytes\nconstexpr std::uint8_t ${var_name}Bytes[] = {\n    ${bytes}\n};\nconst ByteView ${var_name}{${var_name}Bytes};\n"
      PARENT_SCOPE)
endfunction()

der_array("${ROOT}" chainCertsRootDER root_text)
der_array("${QSIGN}" chainCertsQSignDER qsign_text)

set(text "// Generated at build time by EmbedChainCerts.cmake; do not edit.
#include \"core/Bytes.hpp\"

namespace velmora::detail {

extern const ByteView chainCertsRootDER;
extern const ByteView chainCertsQSignDER;

${root_text}
${qsign_text}
}  // namespace velmora::detail
")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
