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
