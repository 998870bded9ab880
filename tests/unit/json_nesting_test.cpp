// How deep JSON from outside the process may nest: every reader takes 512 levels and refuses the 513th with
// "nesting too deep" where it opens, before any tree is built, also for 100,000 levels (which, read into a tree,
// would overflow the stack of whatever copies, compares or writes it). Each reader is driven the way its text
// arrives: a page's posted call, the single-instance socket, an adapter's output line, an HTTP reply body and a
// file.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "acp/json_rpc.h"
#include "auth/google_oauth.h"
#include "core/json_record.h"
#include "platform/unique_fd.h"
#include "shell/headless/headless_shell.h"
#include "shell/origin.h"
#include "shell/single_instance.h"
#include "shell/store.h"
#include "support/fake_google.h"

namespace tovik {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kDepths[] = {511, 512, 513, 100'000};

// A JSON text nested `depth` levels deep: `head` opens the first `head_levels` levels, arrays the rest, `tail`
// closes the head.
struct Nesting {
  std::string head;
  std::size_t head_levels;
  std::string tail;

  std::string text(std::size_t depth) const {
    const std::size_t arrays = depth - head_levels;
    return head + std::string(arrays, '[') + std::string(arrays, ']') + tail;
  }
  // The refusal: the position is the bracket that opens level 513.
  std::string refusal() const {
    return fmt::format("nesting too deep at line 1 column {}", head.size() + json::kMaxNesting + 1 - head_levels);
  }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tovik-nesting-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// "" when read, else the error.
template <typename T>
std::string outcome(const Result<T>& r) {
  return r ? "" : r.error().text();
}

struct Probe {
  int deep = 0;
};
constexpr auto json_record(json::Tag<Probe>) { return json::record<Probe>("Probe", json::field<&Probe::deep>("deep")); }

TEST(JsonNesting, CoreReadersTakeTheLimitAndRefuseWhereTheLevelOpens) {
  struct Reader {
    const char* name;
    Nesting nesting;
    std::function<std::string(const std::string&)> read;
  };
  const Reader readers[] = {
      {"any JSON", {"", 0, ""}, [](const std::string& t) { return outcome(json::read_json<nlohmann::json>(t)); }},
      {"a skipped member",
       {R"({"skipped":)", 1, R"(,"deep":1})"},
       [](const std::string& t) { return outcome(json::read_json<Probe>(t)); }},
      {"a tree", {R"({"a":{"b":)", 2, "}}"}, [](const std::string& t) { return outcome(json::parse_tree<Json>(t)); }},
      {"a tree after a byte-order mark",
       {"\xEF\xBB\xBF[", 1, "]"},
       [](const std::string& t) { return outcome(json::parse_tree<nlohmann::json>(t)); }},
  };
  for (const auto& r : readers) {
    for (std::size_t depth : kDepths) {
      EXPECT_EQ(r.read(r.nesting.text(depth)), depth <= json::kMaxNesting ? "" : r.nesting.refusal())
          << r.name << " " << depth;
    }
  }
  // A tree's own faults keep the parser's message.
  EXPECT_EQ(outcome(json::parse_tree<Json>("[1,]")),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "unexpected ']'; expected '[', '{', or a literal");
}

TEST(JsonNesting, ATreeIsReplayedToTheLimitWithoutPosition) {
  for (std::size_t depth : kDepths) {
    nlohmann::json tree = nlohmann::json::array();
    nlohmann::json* inner = &tree;
    for (std::size_t level = 1; level < depth; ++level) inner = &inner->emplace_back(nlohmann::json::array());
    auto read = json::read_value<nlohmann::json>(tree);
    EXPECT_EQ(outcome(read), depth <= json::kMaxNesting ? "" : "nesting too deep") << depth;
    if (read) {
      EXPECT_EQ(json::dump_compact(*read), std::string(depth, '[') + std::string(depth, ']'));
    }
  }
}

// A call as a page posts it: its arguments reach the application's command up to the limit; a foreign frame or
// page is refused by name while it is within the limit.
TEST(JsonNesting, PostedCalls) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const Nesting call{R"({"cmd":"app_platform","args":{"v":)", 2, "}}"};
  const std::string acl = "Command app_platform not allowed by ACL";
  struct From {
    const char* name;
    std::string prefix;  // the key, or none
    std::string origin;
    std::string answer;  // within the limit: "ran", or the refusal
  };
  const From senders[] = {
      {"the application's page", key, shell::app_origin(), "ran"},
      {"a frame inside it", "", shell::app_origin(), acl},
      {"a foreign page", key, "https://evil.example", acl},
  };
  shell::HeadlessShell shell;
  int ran = 0;
  shell.set_dispatcher([&](shell::Shell&, shell::Invocation inv, shell::Responder r) {
    ++ran;
    EXPECT_EQ(inv.args.size(), 1u);
    r.resolve("ran");
  });
  for (const auto& from : senders) {
    for (std::size_t depth : kDepths) {
      std::optional<std::string> answer;
      shell.post("main", from.origin, from.prefix + call.text(depth), key,
                 [&](Result<Json> r) { answer = r ? r->get<std::string>() : r.error().text(); });
      ASSERT_TRUE(answer) << from.name << " " << depth;
      EXPECT_EQ(*answer, depth <= json::kMaxNesting ? from.answer : "invalid invoke message: " + call.refusal())
          << from.name << " " << depth;
    }
  }
  EXPECT_EQ(ran, 2);
}

// The running instance reads a second start's message; one nested too deep is dropped unanswered, and the next
// start is taken.
TEST(JsonNesting, SingleInstanceMessages) {
  TempDir dir;
  auto first = shell::SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(first) << first.error().text();
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> cwds;
  ASSERT_TRUE((*first)->listen([&](shell::SecondStart s) {
    std::lock_guard lock(m);
    cwds.push_back(s.cwd);
    cv.notify_all();
  }));

  // What the running instance answers a message: "ok" when it took the start, nothing otherwise.
  auto hand_over = [&](const std::string& message) {
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path / "app.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    for (std::string_view rest = message; !rest.empty();) {
      const ssize_t n = ::send(sock.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(sock.get(), SHUT_WR);
    std::string reply;
    char buf[64];
    for (ssize_t n; (n = ::read(sock.get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    return reply;
  };

  const Nesting message{R"({"argv":["tovik"],"cwd":"/w","extra":)", 1, "}"};
  for (std::size_t depth : kDepths) {
    EXPECT_EQ(hand_over(message.text(depth)), depth <= json::kMaxNesting ? "ok" : "") << depth;
  }
  auto second = shell::SingleInstance::acquire(dir.path, "app");
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->forward({{"tovik"}, "/last"}));
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return cwds.size() == 3; });
  EXPECT_EQ(cwds, (std::vector<std::string>{"/w", "/w", "/last"}));
}

TEST(JsonNesting, AdapterOutputLines) {
  const Nesting line{R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)", 2, "}}"};
  for (std::size_t depth : kDepths) {
    auto read = acp::read_incoming_message(line.text(depth));
    EXPECT_EQ(outcome(read), depth <= json::kMaxNesting ? "" : line.refusal()) << depth;
  }
}

// A reply body read from a server on the loopback interface.
TEST(JsonNesting, HttpReplyBodies) {
  testing::FakeGoogle google;
  const auth::GoogleOAuthSettings settings{"cid", "sec", "", google.token_endpoint()};
  const Nesting body{R"({"id_token":"the-id","extra":)", 1, "}"};
  for (std::size_t depth : kDepths) {
    google.token_answer(200, body.text(depth));
    auto token = auth::exchange_google_code(settings, "c", "v");
    EXPECT_EQ(token ? *token : token.error().text(),
              depth <= json::kMaxNesting ? "the-id"
                                         : "Google token exchange failed: parse google token JSON: " + body.refusal())
        << depth;
  }
}

// A file read whole: refused, and left as it is.
TEST(JsonNesting, StoreFiles) {
  TempDir dir;
  const auto file = dir.path / "ui.json";
  const Nesting stored{R"({"k":)", 1, "}"};
  for (std::size_t depth : kDepths) {
    const std::string text = stored.text(depth);
    { std::ofstream(file) << text; }
    shell::Store store(file);
    auto got = store.get("k");
    EXPECT_EQ(outcome(got), depth <= json::kMaxNesting ? "" : "read store " + file.string() + ": " + stored.refusal())
        << depth;
    if (depth <= json::kMaxNesting) continue;
    EXPECT_FALSE(store.set("other", 1)) << depth;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), text) << depth;
  }
}

}  // namespace
}  // namespace tovik
