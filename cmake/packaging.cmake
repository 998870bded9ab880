# The installers: one target, package-installers, makes both into <build>/installers/:
#   vantor-tovik_<version>-1_amd64.deb a Debian package (CPack), files under /usr
#   Tovik-<version>-x86_64.run          a per-user self-extracting installer (makeself, packaging/install.sh)
#
# The installed layout: the program's folder is /usr/lib/vantor-tovik, holding the program and, beside it, the
# agent core ("vantor-agent") and the sales agent ("sales-agent"), where the working-folder rules look in an
# installation (src/app/working_folders.h); /usr/bin/tovik starts the program. The per-user installer copies the
# same folder into the user's data folder.

# The folders shipped beside the program; empty: not shipped. A Debug build (the test build) ships the stand-in
# agent core of tests/fixtures unless told otherwise, so that its packages carry the folder where it belongs.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(tovik_default_agent_core "${PROJECT_SOURCE_DIR}/tests/fixtures/fake_acp_core")
else()
  set(tovik_default_agent_core "")
endif()
set(TOVIK_PACKAGE_AGENT_CORE_DIR "${tovik_default_agent_core}" CACHE PATH
    "The agent core folder shipped as vantor-agent beside the installed program; empty: none")
set(TOVIK_PACKAGE_SALES_AGENT_DIR "" CACHE PATH
    "The sales-agent folder shipped as sales-agent beside the installed program; empty: none")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(tovik_libexec "lib/vantor-tovik")
install(TARGETS tovik_app tovik_keeper RUNTIME DESTINATION ${tovik_libexec})
# The web process extension, in the folder beside the program where the program looks for it
# (src/shell/gtk/web_extensions.h); a plug-in the web process opens, not a library anyone links: not executable.
install(TARGETS tovik_memory_release LIBRARY DESTINATION ${tovik_libexec}/web-extensions
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A small script rather than a link: the package's Installed-Size would count a linked program twice, and the
# program runs under its own name however it is started.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/tovik.sh DESTINATION bin RENAME tovik)
foreach(shipped IN ITEMS "AGENT_CORE_DIR;vantor-agent" "SALES_AGENT_DIR;sales-agent")
  list(GET shipped 0 setting)
  list(GET shipped 1 folder)
  if(TOVIK_PACKAGE_${setting})
    if(NOT IS_DIRECTORY "${TOVIK_PACKAGE_${setting}}")
      message(FATAL_ERROR "TOVIK_PACKAGE_${setting}: no folder at ${TOVIK_PACKAGE_${setting}}")
    endif()
    install(DIRECTORY "${TOVIK_PACKAGE_${setting}}/" DESTINATION ${tovik_libexec}/${folder}
            USE_SOURCE_PERMISSIONS PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
  endif()
endforeach()

# The menu entry and the application mark in the hicolor theme, drawn at build time.
set(tovik_icon_sizes 32 48 128 256)
set(tovik_icon_dir ${PROJECT_BINARY_DIR}/packaging/icons)
set(tovik_icon_files)
foreach(size IN LISTS tovik_icon_sizes)
  list(APPEND tovik_icon_files ${tovik_icon_dir}/${size}x${size}.png)
endforeach()
add_custom_command(OUTPUT ${tovik_icon_files}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/make_icons.py ${tovik_icon_dir} ${tovik_icon_sizes}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/make_icons.py
  COMMENT "Drawing the application icons")
add_custom_target(tovik_icons ALL DEPENDS ${tovik_icon_files})
foreach(size IN LISTS tovik_icon_sizes)
  install(FILES ${tovik_icon_dir}/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME tovik.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tovik.desktop DESTINATION share/applications)

# What Debian asks of every package: its copyright file and its changelog, compressed.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
               @ONLY)
set(tovik_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${tovik_changelog}
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog.Debian > ${tovik_changelog}
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  COMMENT "Compressing the package's changelog")
add_custom_target(tovik_changelog ALL DEPENDS ${tovik_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${tovik_changelog} DESTINATION share/doc/vantor-tovik)
# What lintian cannot tell of the package's binaries (packaging/lintian-overrides says why).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME vantor-tovik)

# The manual page of the "tovik" command, compressed as Debian wants it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/tovik.1 ${PROJECT_BINARY_DIR}/packaging/tovik.1 @ONLY)
set(tovik_manual ${PROJECT_BINARY_DIR}/packaging/tovik.1.gz)
add_custom_command(OUTPUT ${tovik_manual}
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/tovik.1 > ${tovik_manual}
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/tovik.1
  COMMENT "Compressing the manual page")
add_custom_target(tovik_manual ALL DEPENDS ${tovik_manual})
install(FILES ${tovik_manual} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor-tovik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The package's own revision (the Debian version is <version>-<revision>).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "Norquil")
set(CPACK_PACKAGE_CONTACT "Vantor Tovik contributors <tovik@norquil.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "graphical desktop front end of the Vantor agent")
set(CPACK_PACKAGE_DESCRIPTION
    "Tovik is the desktop home of the locally installed Vantor agent: it starts
and supervises the agent's processes, signs the user in, and shows the agent's
chat in a window of its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agent core and the sales agent are Python programs; the desktop entry's link handler uses xdg-utils.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-noto-cjk")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/installers)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/cpack)
include(CPack)

set(TOVIK_INSTALLER_DEB ${PROJECT_BINARY_DIR}/installers/vantor-tovik_${PROJECT_VERSION}-1_amd64.deb)
set(TOVIK_INSTALLER_RUN ${PROJECT_BINARY_DIR}/installers/Tovik-${PROJECT_VERSION}-x86_64.run)
set(tovik_run_tree ${PROJECT_BINARY_DIR}/packaging/run-tree)
# What the installers are made of, so that they are made again only when one of these changes.
set(tovik_package_inputs ${PROJECT_BINARY_DIR}/CPackConfig.cmake ${tovik_icon_files} ${tovik_changelog} ${tovik_manual})
foreach(file IN ITEMS install.sh make-run.sh desktop-entry.sh tovik.desktop tovik.1 tovik.sh copyright)
  list(APPEND tovik_package_inputs ${PROJECT_SOURCE_DIR}/packaging/${file})
endforeach()
foreach(setting IN ITEMS AGENT_CORE_DIR SALES_AGENT_DIR)
  if(TOVIK_PACKAGE_${setting})
    file(GLOB_RECURSE shipped_files CONFIGURE_DEPENDS "${TOVIK_PACKAGE_${setting}}/*")
    list(FILTER shipped_files EXCLUDE REGEX "(/__pycache__/|\\.pyc$)")
    list(APPEND tovik_package_inputs ${shipped_files})
  endif()
endforeach()

add_custom_command(OUTPUT ${TOVIK_INSTALLER_DEB} ${TOVIK_INSTALLER_RUN}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  # CPack's staging copy of the installed tree is not needed once the package is made.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CPACK_PACKAGE_DIRECTORY}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tovik_run_tree}
  COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${tovik_run_tree}/usr --strip
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/make-run.sh ${tovik_run_tree} ${PROJECT_VERSION} ${TOVIK_INSTALLER_RUN}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${tovik_run_tree}
  DEPENDS tovik_app tovik_keeper tovik_memory_release tovik_icons tovik_changelog tovik_manual ${tovik_package_inputs}
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Making the Debian package and the per-user installer"
  VERBATIM)
add_custom_target(package-installers
  COMMAND ${CMAKE_COMMAND} -E echo "installers: ${TOVIK_INSTALLER_DEB} ${TOVIK_INSTALLER_RUN}"
  DEPENDS ${TOVIK_INSTALLER_DEB} ${TOVIK_INSTALLER_RUN}
  VERBATIM)
