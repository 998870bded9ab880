// The low-speed cut-off of a transfer, measured on our own clock: each window of at least `time` must bring
// `bytes` a second on average, else the transfer is ended with a text that says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tovik::net {

class LowSpeedWindow {
 public:
  // Called with the bytes received so far; false (and too_slow() set) when the window that just closed was too slow.
  template <class Duration>
  bool progress(std::uint64_t received, std::uint64_t bytes, Duration time) {
    const auto now = std::chrono::steady_clock::now();
    const auto span = now - start_;
    if (span < time) return true;
    const double seconds = std::chrono::duration<double>(span).count();
    if (static_cast<double>(received - bytes_) < static_cast<double>(bytes) * seconds) {
      too_slow_ = fmt::format("transfer too slow: less than {} bytes/sec over the last {} ms", bytes,
                              std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
      return false;
    }
    start_ = now;
    bytes_ = received;
    return true;
  }
  const std::optional<std::string>& too_slow() const { return too_slow_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint64_t bytes_ = 0;
  std::optional<std::string> too_slow_;
};

}  // namespace tovik::net
