# tovik_glob(<var> <dir>...) collects the sources of one or more folders, picking up new files on rebuild.
function(tovik_glob out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(tovik_target_defaults target)
  target_compile_options(${target} PRIVATE ${TOVIK_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# tovik_layer(<target> <folder> [LINK <targets>...])
# One folder of src/ as its own static library. The library compiles against an include view of its own: a folder
# in the build tree that holds links to the headers of <folder> alone, under the same relative path, so that
# `#include "<folder>/x.h"` keeps working. It sees its own view and, through the libraries it links, theirs: a
# header of a folder it does not link (one above it, or beside it without a link) is not found, and the build
# fails. Subfolders of <folder> are layers of their own and stay out of its view.
function(tovik_layer target folder)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/include-views/${target})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  foreach(header IN LISTS headers)
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${view}/${folder}/${name} SYMBOLIC)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(${target} STATIC ${sources})
  target_compile_options(${target} PRIVATE ${TOVIK_WARNINGS})
  target_include_directories(${target} PUBLIC ${view})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
endfunction()
