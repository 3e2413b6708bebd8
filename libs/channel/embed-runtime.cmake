# cmake -DLUMORA_DIR=<web/lumora> -DOUTPUT=<file.cpp> -DLAYOUT_JS=<joined file> -P embed-runtime.cmake
# Writes the table of the embedded runtime files served under "/lumora/", in
# the table's fixed order; files not written yet are left out. "layout.js" is
# joined into LAYOUT_JS from the parts that layout/parts.txt names, in its order.
cmake_minimum_required(VERSION 3.25)

set(names bindings.js elements.json graphic.html graphics.js layout.js runtime-core.js runtime-frames.js runtime-hold.js runtime-layouts.js runtime-media.js runtime.html
    runtime.js sources.js
    xaml/animation.js xaml/controls.js xaml/elements.js xaml/panels.js xaml/reader.js xaml/shapes.js xaml/styles.js
    xaml/templates.js xaml/text.js xaml/values.js xaml/xaml.js)

# Layouts load the layout script as one classic script: its parts are joined
# byte for byte. The joined file is rewritten only when its text changes.
if(EXISTS "${LUMORA_DIR}/layout/parts.txt")
  file(STRINGS "${LUMORA_DIR}/layout/parts.txt" parts REGEX "^[^#]")
  set(joined "")
  foreach(part ${parts})
    if(NOT EXISTS "${LUMORA_DIR}/layout/${part}")
      message(FATAL_ERROR "layout/parts.txt names \"${part}\", which is not in ${LUMORA_DIR}/layout")
    endif()
    file(READ "${LUMORA_DIR}/layout/${part}" text)
    string(APPEND joined "${text}")
  endforeach()
  set(previous "")
  if(EXISTS "${LAYOUT_JS}")
    file(READ "${LAYOUT_JS}" previous)
  endif()
  if(NOT previous STREQUAL joined)
    file(WRITE "${LAYOUT_JS}" "${joined}")
  endif()
  set(layout_joined TRUE)
endif()

set(paths "")
set(files "")
foreach(name ${names})
  if(name STREQUAL "layout.js" AND layout_joined)
    list(APPEND paths "/lumora/layout.js")
    list(APPEND files "${LAYOUT_JS}")
  elseif(EXISTS "${LUMORA_DIR}/${name}")
    list(APPEND paths "/lumora/${name}")
    list(APPEND files "${LUMORA_DIR}/${name}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/EmbedTable.cmake)
qn_write_embed_table(OUTPUT "${OUTPUT}" HEADER qn/channel/LumoraFiles.h NAMESPACE qn::channel
                     TYPE RuntimeAsset FUNCTION runtimeAssetTable SOURCE "web/lumora"
                     PATHS ${paths} FILES ${files})
