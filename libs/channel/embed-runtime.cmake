# cmake -DLUMORA_DIR=<web/lumora> -DOUTPUT=<file.cpp> -P embed-runtime.cmake
# Writes the table of the embedded runtime files served under "/lumora/", in
# the table's fixed order; files not written yet are left out.
cmake_minimum_required(VERSION 3.25)

set(names bindings.js elements.json graphic.html graphics.js layout.js runtime-core.js runtime-frames.js runtime-hold.js runtime-layouts.js runtime-media.js runtime.html
    runtime.js sources.js
    xaml/animation.js xaml/controls.js xaml/elements.js xaml/reader.js xaml/values.js xaml/xaml.js)

set(paths "")
set(files "")
foreach(name ${names})
  if(EXISTS "${LUMORA_DIR}/${name}")
    list(APPEND paths "/lumora/${name}")
    list(APPEND files "${LUMORA_DIR}/${name}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/EmbedTable.cmake)
qn_write_embed_table(OUTPUT "${OUTPUT}" HEADER qn/channel/LumoraFiles.h NAMESPACE qn::channel
                     TYPE RuntimeAsset FUNCTION runtimeAssetTable SOURCE "web/lumora"
                     PATHS ${paths} FILES ${files})
