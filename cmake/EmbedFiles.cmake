# Turns files into one C++ source of byte arrays, so a program serves them
# from its own image rather than from a path a request could name.
#   cmake -DOUTPUT=out.cpp -DNAMESPACE=ns -DINPUTS="a.html;b.js" -P EmbedFiles.cmake
# The source defines ns::kEmbeddedFiles, an array of {name, data, size}
# ending with a null name, names being the files' base names.
if(NOT OUTPUT OR NOT NAMESPACE OR NOT INPUTS)
  message(FATAL_ERROR "EmbedFiles.cmake needs OUTPUT, NAMESPACE and INPUTS")
endif()
set(_body "// Generated from the page's files by cmake/EmbedFiles.cmake; do not edit.\n")
string(APPEND _body "#include \"EmbeddedFiles.h\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(_table "")
set(_n 0)
foreach(_file ${INPUTS})
  get_filename_component(_name ${_file} NAME)
  file(READ ${_file} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "const unsigned char kFile${_n}[] = {${_bytes}0};\n")
  string(APPEND _table "    {\"${_name}\", kFile${_n}, ${_size}},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
string(APPEND _body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${_table}    {nullptr, nullptr, 0},\n};\n\n}\n")
file(WRITE ${OUTPUT}.tmp "${_body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
