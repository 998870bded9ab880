/*
 * A process either wins an exclusive file lock and becomes the first instance, or finds it held
 * and can only pass its start on. acquire() settles the role; listen() then runs serve() on its
 * own thread, while forward() connects, sends one JSON message, closes its sending half and waits
 * for "ok". The end of the stream marks the end of a message, so neither side sends a length. The
 * owner and the listener thread share one State, and stop() wakes that thread through an eventfd
 * and joins it before closing the listening socket and the lock.
 */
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "platform/file_read.h"
#include "platform/install_layout.h"

namespace tovik::shell {
namespace {

// 1,048,576 bytes, for messages and replies alike. A text of exactly that size passes; one byte
// more is refused.
constexpr size_t kMaxMessage = 1 << 20;
// Second starts served at once; more wait in the listen backlog.
constexpr size_t kMaxClients = 32;

// Reads errno, so it must run straight after the failed call, before another call can change the
// value.
std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Owns one descriptor and closes it on destruction. A move leaves -1 behind, so there is one owner
// to close it; declaring the moves also rules out copies.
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
    // 0 is a valid descriptor, so only negative values count as empty.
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
  // The closing NUL needs a byte too: with the 108-byte sun_path of Linux, a path of 107 bytes
  // passes and one of 108 is refused rather than cut short.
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
  // Also true on a hang-up or error, which poll reports unasked; the read that follows tells which
  // it was.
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
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // process. send may take only part of the data, so the rest goes round again.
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
  // Types are checked first because get<std::string>() throws on any other type. Further members
  // are ignored, and an empty argv is accepted.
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

// Root gets no exception: peer 0 with self 1000 is refused.
bool peer_allowed(uid_t peer, uid_t self) { return peer == self; }

struct SingleInstance::State {
  std::filesystem::path lock_path;
  std::filesystem::path socket_path;
  SingleInstanceTimings timings;
  Fd lock_fd;
  Fd listen_fd;
  Fd stop_fd;
  std::thread listener;
  // Tells stop() whether there is a thread to join and a socket file to remove. It stays false in
  // a second start, which must not delete the first instance's socket.
  bool listening = false;

  // One second start being read: its message so far and the time by which it must be complete.
  struct Client {
    Fd fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };

  // Reads what the client has sent. The whole message once it has closed its side; none while more may come;
  // an error when it broke off or sent too much.
  static Result<std::optional<std::string>> read_available(Client& client) {
    char buf[4096];
    while (true) {
      // Relies on the SOCK_NONBLOCK given to accept4; a blocking read here would hold up the other
      // clients and the stop signal.
      const ssize_t n = ::read(client.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::optional<std::string>();
      if (n < 0) return fail(sys_error("read"));
      if (n == 0) return std::optional<std::string>(std::move(client.message));
      client.message.append(buf, static_cast<size_t>(n));
      if (client.message.size() > kMaxMessage) return fail("message from the other instance is too large");
    }
  }

  // Takes the connections waiting to be accepted, up to the limit. False when the system had no descriptor.
  bool accept_waiting(std::vector<Client>& clients) {
    while (clients.size() < kMaxClients) {
      Fd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory, the connection stays queued and serve() has to pause.
        // Other errors, such as EAGAIN for an empty queue, just end this round.
        return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The uid comes from the kernel, not from the message. A refused connection is closed as
      // conn goes out of scope.
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid, ::getuid()))
        continue;
      clients.push_back(Client{std::move(conn), {}, std::chrono::steady_clock::now() + timings.serve_deadline});
    }
    return true;
  }

  // The client list belongs to this one thread and needs no lock. A round reads the ready clients,
  // answers complete messages, drops finished and overdue clients, accepts new ones and last runs
  // the callbacks, so a slow callback delays the next round but not the answers of this one.
  void serve(const std::function<void(SecondStart)>& on_start) {
    using Clock = std::chrono::steady_clock;
    std::vector<Client> clients;
    std::optional<Clock::time_point> accept_paused_until;
    std::vector<pollfd> fds;
    while (true) {
      const auto now = Clock::now();
      if (accept_paused_until && now >= *accept_paused_until) accept_paused_until.reset();
      const bool accepting = !accept_paused_until && clients.size() < kMaxClients;
      // The poll ends at the nearest client deadline or the end of an accept pause.
      std::optional<Clock::time_point> wake = accept_paused_until;
      for (const auto& c : clients) wake = wake ? std::min(*wake, c.deadline) : c.deadline;
      int timeout = -1;
      if (wake) {
        // Rounded up so that poll does not wake just before the deadline and spin: 0.4 ms left
        // gives 1, not 0. A deadline already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
      }

      fds.clear();
      fds.push_back({stop_fd.get(), POLLIN, 0});
      // poll skips a negative descriptor and sets its revents to 0. The slot stays filled so that
      // client i is at fds[i + 2] whether or not connections are being accepted.
      fds.push_back({accepting ? listen_fd.get() : -1, POLLIN, 0});
      for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      const int rc = ::poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno == EINTR) continue;
      // A stop wins over starts that are ready in the same round: their sockets close without an
      // "ok", and their forward() reports failure.
      if (rc < 0 || (fds[0].revents & POLLIN)) return;

      std::vector<SecondStart> received;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        auto message = read_available(clients[i]);
        if (message && !*message) continue;  // more to come
        if (message) {
          if (auto start = parse_start(**message)) {
            // Two bytes fit in any fresh socket's buffer; a peer that cannot take them gets nothing.
            (void)!::send(clients[i].fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Kept until every ready client is dealt with. The "ok" therefore means that the
            // message was understood, not that the callback has run.
            received.push_back(std::move(*start));
          }
        }
        clients[i].fd.reset();  // done, broken off or malformed
      }
      const auto after = Clock::now();
      // Erased only after the loop above, since removing a client earlier would shift the others
      // away from their fds slots. A message completed in this round counts even if its deadline
      // has just passed.
      std::erase_if(clients, [after](const Client& c) { return !c.fd || after >= c.deadline; });
      // Without the pause, the connection still queued would keep the listening socket readable
      // and poll would return at once, over and over.
      if (accepting && (fds[1].revents & POLLIN) && !accept_waiting(clients))
        accept_paused_until = Clock::now() + timings.accept_backoff;
      for (auto& start : received) on_start(std::move(start));
    }
  }

  // Must not be called from the start callback: that runs on the listener thread, which cannot
  // join itself. A second call finds listening false and the descriptors empty, so it does
  // nothing.
  void stop() {
    if (listening) {
      // serve() never reads the eventfd, so it stays readable and the wake-up holds even if
      // written while the thread is not in poll.
      std::uint64_t one = 1;
      (void)!::write(stop_fd.get(), &one, sizeof one);
      if (listener.joinable()) listener.join();
      listening = false;
      std::error_code ec;
      // Done while the lock is still held. Once it is free, a new first instance may have bound
      // its own socket at this path.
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
  // Tried here only for its length check, so that a path too long fails before the lock is taken.
  TRY(socket_address(state->socket_path));

  // O_CLOEXEC keeps the lock from passing to programs this process starts, and O_NOFOLLOW refuses
  // a symbolic link in the file's place.
  Fd lock(::open(state->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(sys_error(("open lock file " + state->lock_path.string()).c_str()));
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // The kernel drops the lock when the process ends, even by a crash, so a lock file left on disk
  // blocks nobody. It is the lock that counts, not the file's existence.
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
  // Non-blocking: the listener takes every waiting connection and stops when there is none.
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return fail(sys_error("socket"));
  auto addr = TRY(socket_address(s.socket_path));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(sys_error("bind"));
  ::chmod(s.socket_path.c_str(), 0600);
  if (::listen(sock.get(), 16) != 0) return fail(sys_error("listen"));
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return fail(sys_error("eventfd"));
  // Stored only once every step has succeeded; after an earlier failure the local Fds close
  // themselves and listen() can be tried again.
  s.listen_fd = std::move(sock);
  s.stop_fd = std::move(stop);
  s.listening = true;
  // The closure holds its own reference to State, so the data serve() uses outlives the thread's
  // work.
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
    // A fresh socket for each try, because the state of one whose connect failed is unspecified.
    sock = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return fail(sys_error("socket"));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // Any connect error is retried, as the socket file may not exist yet. Checked after the
    // attempt, so there is at least one; the defaults allow roughly 100 tries, 50 ms apart.
    if (std::chrono::steady_clock::now() >= deadline) return fail(sys_error("connect to the running instance"));
    std::this_thread::sleep_for(s.timings.connect_retry);
  }
  nlohmann::ordered_json msg = {{"argv", start.argv}, {"cwd", start.cwd}};
  // Arguments and paths may hold bytes that are not UTF-8; dump would throw on them by default,
  // and with replace it writes U+FFFD instead.
  TRY_CTX(write_all(sock.get(), msg.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
          "hand over to the running instance");
  ::shutdown(sock.get(), SHUT_WR);
  auto ack = TRY_CTX(read_all(sock.get(), s.timings.io_deadline), "wait for the running instance");
  // A listener that rejects the message closes without replying, which arrives here as an empty
  // ack.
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
  // Empty arguments survive: "a", NUL, NUL, "b", NUL gives "a", "" and "b". If the last NUL is
  // missing, the search ends at the text's length.
  for (std::size_t start = 0; start < args.size();) {
    const std::size_t end = std::min(args.find('\0', start), args.size());
    s.argv.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  std::error_code ec;
  // The folder as the user named it: started from the installation's "current" link, a restart after an update
  // looks there for the version now installed, not in the version folder the link named at start.
  const auto physical = std::filesystem::current_path(ec);
  s.cwd = ec ? std::string() : platform::start_folder(std::getenv("PWD"), physical).string();
  return s;
}

}  // namespace tovik::shell
