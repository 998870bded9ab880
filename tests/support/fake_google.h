// The stand-in Google endpoints (tests/fixtures/fake_google.py) and a "browser" that plays the user's side of a
// sign-in: an opener that, when asked to open the consent URL, requests it on a thread of its own and follows the
// redirect to the callback server, as a browser does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/api_client.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "shell/opener.h"
#include "support/child_io.h"
#include "support/scripted_server.h"

namespace tovik::testing {

class FakeGoogle : public ScriptedServer {
 public:
  FakeGoogle() : ScriptedServer("fake_google.py", "fake Google") {}

  std::string auth_endpoint() const { return url() + "/o/oauth2/v2/auth"; }
  std::string token_endpoint() const { return url() + "/token"; }

  // "code" (default), "error", "no_code", "wrong_state" or "no_state".
  void outcome(const std::string& value) { control({{"op", "outcome"}, {"value", value}}); }
  void client(const std::string& id, const std::string& secret) {
    control({{"op", "client"}, {"id", id}, {"secret", secret}});
  }
  void token_answer(int status, const std::string& body) {
    control({{"op", "token"}, {"status", status}, {"body", body}});
  }
  nlohmann::json requests() { return control({{"op", "requests"}}).value("requests", nlohmann::json::array()); }
};

// An opener that plays the browser: each URL it is asked to open is requested (redirects followed, no proxy) on a
// thread of its own. What the browser ended up with is kept per visit.
class BrowserOpener : public shell::Opener {
 public:
  struct Visit {
    std::string url;                   // what it was asked to open
    std::optional<std::string> error;  // the request failed
    std::uint16_t status = 0;          // the last answer
    std::string final_url;
    std::string body;
  };

  ~BrowserOpener() override { join(); }

  // Makes open_url fail with this text (no request then).
  void fail_with(std::string text) { failure_ = std::move(text); }
  // When set, the browser waits for release() before it requests the URL.
  void hold() { held_ = true; }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

  Result<void> open_url(const std::string& url, const std::optional<std::string>&) override {
    if (failure_) return fail("{}", *failure_);
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    threads_.emplace_back([this, url] { browse(url); });
    return {};
  }
  Result<void> open_path(const std::filesystem::path&, const std::optional<std::string>&) override {
    return fail("not a file browser");
  }
  Result<void> reveal_item(const std::filesystem::path&) override { return fail("not a file browser"); }
  Result<bool> launch_app(const std::string&) override { return fail("not a file browser"); }

  // Waits for every visit to end.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<Visit> visits() {
    std::lock_guard lock(mutex_);
    return visits_;
  }

 private:
  void browse(const std::string& url) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return !held_; });
    }
    Visit visit{url, std::nullopt, 0, {}, {}};
    auth::HttpClientSettings settings;
    settings.timeout = std::chrono::seconds(60);
    auto client = auth::HttpClient::create(settings);
    if (!client) {
      visit.error = client.error().text();
    } else {
      auth::HttpRequest request;
      request.url = url;
      request.headers = {{"Accept-Language", language_}};
      auto reply = (*client)->send(request);
      if (!reply) {
        visit.error = reply.error().text();
      } else {
        visit.status = reply->status;
        visit.final_url = reply->final_url;
        visit.body = reply->body;
      }
    }
    std::lock_guard lock(mutex_);
    visits_.push_back(std::move(visit));
  }

 public:
  std::string language_ = "fr-CA,fr;q=0.9";

 private:
  std::optional<std::string> failure_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> opened_;
  std::vector<Visit> visits_;
  std::vector<std::thread> threads_;
};

}  // namespace tovik::testing
