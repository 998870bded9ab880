# tovik_add_test_suites(<target> [TIMEOUT <seconds>] [PROPERTIES <property> <value>...] [LOCKS <suite>=<lock>...]
#                       [PER_CASE <suite>...] [OWN_NETWORK <suite>...])
#
# One CTest test per GoogleTest suite of <target>: the test named after the suite runs the program with
# --gtest_filter=<suite>.*, so the cases of one suite share one process and each suite has a process of its own.
# A sanitizer build's process takes most of a second to start and to end, about as long as most of our cases take
# to run; one process per case spent more time starting programs than testing.
# LOCKS gives a suite a CTest RESOURCE_LOCK (a fixed port its cases bind). The cases of a PER_CASE suite rely on a
# process of their own (what one case leaves in the process fails the next): each is a test of its own, named
# <suite>.<case>. An OWN_NETWORK suite runs in a network namespace of its own (tovik_own_network): its fixed port
# and its thousands of loopback connections meet no other test.
#
# The suites are listed when CTest reads the test folder, by asking the built program, so a suite added to a test
# file is run without configuring again.
function(tovik_add_test_suites target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PROPERTIES;LOCKS;PER_CASE;OWN_NETWORK" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(body [=[
set(program "@program@")
if(NOT EXISTS "${program}")
  # Run anyway, so that the missing program fails the run instead of leaving its tests out.
  add_test(@target@.NOT_BUILT "${program}")
  return()
endif()
execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(WARNING "@target@: listing its tests failed (${status}): ${errors}")
  add_test(@target@.LISTING_FAILED "${program}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(locks "@locks@")
set(per_case "@per_case@")
set(own_network "@own_network@")
set(suite "")
set(one_by_one -1)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ .#]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(FIND per_case "${suite}" one_by_one)
    if(one_by_one GREATER -1)
      continue()
    endif()
    set(name "${suite}")
    set(filter "${suite}.*")
  elseif(one_by_one GREATER -1 AND line MATCHES "^  ([^ #]+)")
    set(name "${suite}.${CMAKE_MATCH_1}")
    set(filter "${name}")
  else()
    continue()
  endif()
  list(FIND own_network "${suite}" apart)
  if(apart GREATER -1)
    add_test("${name}" "@own_network_program@" "${program}" "--gtest_filter=${filter}")
  else()
    add_test("${name}" "${program}" "--gtest_filter=${filter}")
  endif()
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "@workdir@" TIMEOUT @timeout@ @properties@)
  foreach(lock IN LISTS locks)
    if(lock MATCHES "^${suite}=(.+)$")
      set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()
]=])
  set(program "$<TARGET_FILE:${target}>")
  set(workdir "${CMAKE_CURRENT_BINARY_DIR}")
  set(timeout "${ARG_TIMEOUT}")
  set(properties "${ARG_PROPERTIES}")
  set(locks "${ARG_LOCKS}")
  set(per_case "${ARG_PER_CASE}")
  set(own_network "${ARG_OWN_NETWORK}")
  set(own_network_program "")
  if(ARG_OWN_NETWORK)
    set(own_network_program "$<TARGET_FILE:tovik_own_network>")
  endif()
  string(CONFIGURE "${body}" body @ONLY)
  file(GENERATE OUTPUT "${script}" CONTENT "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
