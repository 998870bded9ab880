// Sanitizer settings of the test programs (read by the sanitizer runtimes before main).
extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __tsan_default_options() {
  return "second_deadlock_stack=1:history_size=5:suppressions=" TOVIK_SOURCE_DIR "/tests/tsan.supp";
}
}
