# The web page and the embedded asset table built from it.
#
# The page (web/, Vite + TypeScript) is built with the machine's own Node and npm into <build>/web/dist, so that
# several build folders never share an output folder. tools/asset_table_gen then turns that folder into a .cpp
# holding the table, compiled into tovik_web_assets, which only the application links.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)

# tovik_asset_table(<out var> <input folder> <function> <name> DEPENDS <files or targets>...)
# Generates <build>/generated/<name>.cpp defining `const EmbeddedAssetTable& <function>()` from the folder.
function(tovik_asset_table out input function name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(generated ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
    COMMAND tovik_asset_table_gen ${input} ${generated} ${function}
    DEPENDS tovik_asset_table_gen ${ARG_DEPENDS}
    COMMENT "Generating the asset table ${name} from ${input}"
    VERBATIM)
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

set(TOVIK_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TOVIK_WEB_DIST ${PROJECT_BINARY_DIR}/web/dist)
find_program(TOVIK_NPM npm)
if(NOT TOVIK_NPM)
  message(FATAL_ERROR "npm not found: the web page is built with the machine's Node and npm")
endif()
# scripts/install-deps.sh installs the page's packages; a build folder configured without it gets them here.
if(NOT EXISTS ${TOVIK_WEB_DIR}/node_modules/.package-lock.json)
  execute_process(COMMAND ${TOVIK_NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${TOVIK_WEB_DIR}
                  RESULT_VARIABLE npm_ci_status)
  if(NOT npm_ci_status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${TOVIK_WEB_DIR} failed")
  endif()
endif()

file(GLOB_RECURSE TOVIK_WEB_SOURCES CONFIGURE_DEPENDS ${TOVIK_WEB_DIR}/src/* ${TOVIK_WEB_DIR}/public/*)
list(APPEND TOVIK_WEB_SOURCES ${TOVIK_WEB_DIR}/index.html ${TOVIK_WEB_DIR}/package.json
     ${TOVIK_WEB_DIR}/package-lock.json ${TOVIK_WEB_DIR}/tsconfig.json ${TOVIK_WEB_DIR}/vite.config.ts)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/web/dist.stamp
  COMMAND ${TOVIK_NPM} run --silent build -- --outDir ${TOVIK_WEB_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/web/dist.stamp
  WORKING_DIRECTORY ${TOVIK_WEB_DIR}
  DEPENDS ${TOVIK_WEB_SOURCES}
  COMMENT "Building the web page"
  VERBATIM)

tovik_asset_table(TOVIK_WEB_TABLE ${TOVIK_WEB_DIST} tovik::context::embedded_asset_table embedded_assets
                  DEPENDS ${PROJECT_BINARY_DIR}/web/dist.stamp)
add_library(tovik_web_assets STATIC ${TOVIK_WEB_TABLE})
tovik_target_defaults(tovik_web_assets)
target_link_libraries(tovik_web_assets PUBLIC tovik_context)
