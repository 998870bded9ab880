#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "platform/file_read.h"

namespace tovik::shell {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return fail("socket path too long: {}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::milliseconds deadline) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(deadline.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

Result<std::string> read_all(int fd, std::chrono::milliseconds deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!wait_ready(fd, POLLIN, deadline)) return fail("timed out reading from the other instance");
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("read"));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return fail("message from the other instance is too large");
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<SecondStart> parse_start(const std::string& text) {
  auto parsed = json::parse_tree<nlohmann::ordered_json>(text);
  if (!parsed) return fail(std::move(parsed.error()).context("malformed message from a second start"));
  auto& j = *parsed;
  if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
    return fail("malformed message from a second start");
  SecondStart s;
  for (const auto& a : j["argv"]) {
    if (!a.is_string()) return fail("malformed message from a second start");
    s.argv.push_back(a.get<std::string>());
  }
  s.cwd = j["cwd"].get<std::string>();
  return s;
}

}  // namespace

bool peer_allowed(uid_t peer, uid_t self) { return peer == self; }

struct SingleInstance::State {
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  SingleInstanceTimings timings;
  Fd lock_fd;
  Fd listen_fd;
  Fd stop_fd;
  std::thread listener;
  bool listening = false;

  void serve(const std::function<void(SecondStart)>& on_start) {
    while (true) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid, ::getuid()))
        continue;
      auto text = read_all(conn.get(), timings.io_deadline);
      if (!text) continue;
      auto start = parse_start(*text);
      if (!start) continue;
      (void)write_all(conn.get(), "ok");
      conn.reset();
      on_start(std::move(*start));
    }
  }

  void stop() {
    if (listening) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd.get(), &one, sizeof one);
      if (listener.joinable()) listener.join();
      listening = false;
      std::error_code ec;
      std::filesystem::remove(socket_path, ec);
    }
    listen_fd.reset();
    lock_fd.reset();
  }
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                const std::string& name,
                                                                SingleInstanceTimings timings) {
  auto state = std::make_shared<State>();
  state->lock_path = folder / (name + ".lock");
  state->socket_path = folder / (name + ".sock");
  state->timings = timings;
  TRY(socket_address(state->socket_path));

  Fd lock(::open(state->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(sys_error(("open lock file " + state->lock_path.string()).c_str()));
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    self->role_ = Role::First;
    state->lock_fd = std::move(lock);
  } else if (errno == EWOULDBLOCK) {
    self->role_ = Role::Second;
  } else {
    return fail(sys_error("lock instance file"));
  }
  self->state_ = std::move(state);
  return self;
}

SingleInstance::~SingleInstance() { release(); }

Result<void> SingleInstance::listen(std::function<void(SecondStart)> on_second_start) {
  if (role_ != Role::First) return fail("only the first instance listens");
  auto& s = *state_;
  if (s.listening) return fail("already listening");
  std::error_code ec;
  std::filesystem::remove(s.socket_path, ec);  // left by an instance that crashed; we hold the lock
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(sys_error("socket"));
  auto addr = TRY(socket_address(s.socket_path));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(sys_error("bind"));
  ::chmod(s.socket_path.c_str(), 0600);
  if (::listen(sock.get(), 16) != 0) return fail(sys_error("listen"));
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return fail(sys_error("eventfd"));
  s.listen_fd = std::move(sock);
  s.stop_fd = std::move(stop);
  s.listening = true;
  s.listener = std::thread([state = state_, cb = std::move(on_second_start)] { state->serve(cb); });
  return {};
}

Result<void> SingleInstance::forward(const SecondStart& start) {
  if (role_ != Role::Second) return fail("only a second start forwards");
  const auto& s = *state_;
  auto addr = TRY(socket_address(s.socket_path));
  auto deadline = std::chrono::steady_clock::now() + s.timings.connect_deadline;
  Fd sock;
  while (true) {
    sock = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(sys_error("socket"));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail(sys_error("connect to the running instance"));
    std::this_thread::sleep_for(s.timings.connect_retry);
  }
  nlohmann::ordered_json msg = {{"argv", start.argv}, {"cwd", start.cwd}};
  TRY_CTX(write_all(sock.get(), msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
          "hand over to the running instance");
  ::shutdown(sock.get(), SHUT_WR);
  auto ack = TRY_CTX(read_all(sock.get(), s.timings.io_deadline), "wait for the running instance");
  if (ack != "ok") return fail("the running instance did not take the start");
  return {};
}

void SingleInstance::release() {
  if (state_) state_->stop();
}

SecondStart current_start() {
  SecondStart s;
  // Each argument ends with a NUL byte.
  const std::string args = platform::read_whole_file("/proc/self/cmdline").value_or("");
  for (std::size_t start = 0; start < args.size();) {
    const std::size_t end = std::min(args.find('\0', start), args.size());
    s.argv.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  s.cwd = std::filesystem::current_path(ec).string();
  return s;
}

}  // namespace tovik::shell
