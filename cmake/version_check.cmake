# The page's npm package carries the version as a literal (npm needs one); it must be the project version, which
# the C++ code takes from core/version.h. A mismatch stops the configure step, and an edit of either file runs it
# again.
foreach(file package.json package-lock.json)
  set(path ${PROJECT_SOURCE_DIR}/web/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(JSON web_version ERROR_VARIABLE json_error GET "${text}" version)
  if(json_error)
    message(FATAL_ERROR "web/${file}: no \"version\": ${json_error}")
  endif()
  if(NOT web_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "web/${file} has version \"${web_version}\", the project version is \"${PROJECT_VERSION}\" "
                        "(CMakeLists.txt): make them equal")
  endif()
endforeach()
