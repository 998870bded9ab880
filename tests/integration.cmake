# A program that runs the real entry routine with a context builder that fails.
add_executable(tovik_context_fail support/context_fail_main.cpp)
tovik_target_defaults(tovik_context_fail)
target_link_libraries(tovik_context_fail PRIVATE tovik_run)

# Integration tests: the entry routine and the GTK shell pieces that need no display.
tovik_glob(INTEGRATION_SOURCES integration)
add_executable(tovik_integration_tests ${INTEGRATION_SOURCES})
tovik_target_defaults(tovik_integration_tests)
target_include_directories(tovik_integration_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tovik_integration_tests PRIVATE tovik_run tovik_shell_headless GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(tovik_integration_tests PRIVATE
  TOVIK_CONTEXT_FAIL_BIN="$<TARGET_FILE:tovik_context_fail>")
add_dependencies(tovik_integration_tests tovik_context_fail)
target_sources(tovik_integration_tests PRIVATE support/sanitizer_options.cpp)
target_compile_definitions(tovik_integration_tests PRIVATE ${TOVIK_TEST_DEFINITIONS})
# The sign-in tests listen on the fixed OAuth callback port: one at a time. Each needs a process of its own (the
# session the process has read stays with it).
tovik_add_test_suites(tovik_integration_tests TIMEOUT 900 LOCKS SignInFlowTest=port-2890 PER_CASE SignInFlowTest)
