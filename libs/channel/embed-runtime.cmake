# cmake -DLUMORA_DIR=<web/lumora> -DOUTPUT=<file.cpp> -P embed-runtime.cmake
# Writes the table of the embedded runtime files served under "/lumora/", in
# the table's fixed order; files not written yet are left out. Each file's
# bytes are followed by one zero byte; an entry with a null path ends it.
cmake_minimum_required(VERSION 3.25)

set(names bindings.js elements.json graphic.html graphics.js layout.js runtime-core.js runtime-layouts.js runtime.html
    runtime.js sources.js
    xaml/animation.js xaml/controls.js xaml/elements.js xaml/reader.js xaml/values.js xaml/xaml.js)

set(out "// Generated from web/lumora at build time; do not edit.\n")
string(APPEND out "#include \"qn/channel/LumoraFiles.h\"\n\nnamespace qn::channel {\nnamespace {\n\n")
set(records "")
set(index 0)
foreach(name ${names})
  if(NOT EXISTS "${LUMORA_DIR}/${name}")
    continue()
  endif()
  file(READ "${LUMORA_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char file${index}[] = {\n${bytes}0x00};\n")
  string(APPEND records "    {\"/lumora/${name}\", file${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "\nconst RuntimeAsset table[] = {\n${records}    {nullptr, nullptr, 0u},\n};\n\n")
string(APPEND out "} // namespace\n\nconst RuntimeAsset* runtimeAssetTable() { return table; }\n\n} // namespace qn::channel\n")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
