# cmake -DWEB_DIR=<web folder> -DOUTPUT=<file.cpp> -P embed-files.cmake
# Writes the control server's table of embedded files: every file under the
# web folder except the tests, the build files and the layout runtime (the
# channel library serves "lumora/" from a table of its own); "ui/" is served
# from "/".
# Records are sorted by path in byte order.
cmake_minimum_required(VERSION 3.25)

file(GLOB entries RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
set(files "")
foreach(entry ${entries})
  if(entry STREQUAL "tests" OR entry STREQUAL "lumora")
    continue()
  elseif(IS_DIRECTORY ${WEB_DIR}/${entry})
    file(GLOB_RECURSE inner RELATIVE ${WEB_DIR} ${WEB_DIR}/${entry}/*)
    list(APPEND files ${inner})
  else()
    list(APPEND files ${entry})
  endif()
endforeach()
set(paths "")
foreach(rel ${files})
  if(rel MATCHES "^tests/" OR rel MATCHES "(^|/)\\." OR rel MATCHES "(^|/)CMakeLists\\.txt$" OR rel MATCHES "\\.cmake$")
    continue()
  endif()
  if(rel MATCHES "^ui/(.*)$")
    set(served "/${CMAKE_MATCH_1}")
  else()
    set(served "/${rel}")
  endif()
  string(MD5 key "${served}")
  set(source_${key} "${rel}")
  list(APPEND paths "${served}")
endforeach()
list(SORT paths COMPARE STRING)

set(files "")
foreach(served ${paths})
  string(MD5 key "${served}")
  list(APPEND files "${WEB_DIR}/${source_${key}}")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/EmbedTable.cmake)
qn_write_embed_table(OUTPUT "${OUTPUT}" HEADER lumoranative/EmbeddedFile.h NAMESPACE lumoranative
                     TYPE EmbeddedFile FUNCTION webAssetTable SOURCE "the web folder"
                     PATHS ${paths} FILES ${files})
