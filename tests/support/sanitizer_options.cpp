// Settings of the test programs made before main: the sanitizers' (read by their runtimes), and SIGPIPE ignored as the
// application ignores it, so that a write to a peer that has gone fails with EPIPE and the test says so, instead of
// the whole test program ending on the signal.
#include <csignal>

namespace {
const bool kSigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

extern "C" {
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __tsan_default_options() {
  return "second_deadlock_stack=1:history_size=5:suppressions=" TOVIK_SOURCE_DIR "/tests/tsan.supp";
}
}

#if defined(__SANITIZE_THREAD__)
#include <cstdlib>

namespace {
// Under ThreadSanitizer the settings are read from GSettings' in-memory store: the dconf store hands values to a
// GLib worker thread of its own under locks TSan cannot see, and the tests read no setting a user has made.
const bool kMemorySettings = [] { return ::setenv("GSETTINGS_BACKEND", "memory", 0) == 0; }();
}  // namespace
#endif
