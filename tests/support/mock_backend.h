// The stand-in backend (tests/fixtures/mock_backend.py) as a test sees it: started on a free loopback port, told
// what to answer per method and path, and asked which requests it got.
//
//   MockBackend backend;
//   backend.route("POST", "/api/user/logout", {MockBackend::Answer::json(200, R"({"code":"1"})").after_ms(50)});
//   ... send requests to backend.url() ...
//   auto got = backend.requests();   // method, path, query, headers, body of each, oldest first
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/child_io.h"
#include "support/scripted_server.h"

namespace tovik::testing {

class MockBackend : public ScriptedServer {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> body_b64;  // raw bytes, base64 (instead of body)
    int delay_ms = 0;                     // wait this long before answering
    std::string mode = "normal";          // "normal", "garbage", "close_early", "close" or "stall"
    std::optional<std::string> file;      // the body is this file's bytes (instead of body)
    bool length = true;                   // false: no Content-Length, the body ends with the connection
    std::uint64_t stall_after = 0;        // mode "stall": the bytes sent before the body stops

    static Answer text(int status, std::string body) {
      Answer a;
      a.status = status;
      a.body = std::move(body);
      return a;
    }
    static Answer json(int status, std::string body) {
      return text(status, std::move(body)).header("Content-Type", "application/json");
    }
    static Answer in_mode(std::string mode) {
      Answer a;
      a.mode = std::move(mode);
      return a;
    }
    Answer& header(std::string name, std::string value) {
      headers.emplace_back(std::move(name), std::move(value));
      return *this;
    }
    Answer& after_ms(int ms) {
      delay_ms = ms;
      return *this;
    }
    Answer& bytes(std::string base64) {
      body_b64 = std::move(base64);
      return *this;
    }
    // The file's bytes as the body, with or without Content-Length.
    static Answer of_file(const std::string& path, bool with_length = true) {
      Answer a;
      a.file = path;
      a.length = with_length;
      return a;
    }
    // The head and the first `bytes` of the body, then silence.
    Answer& stalling_after(std::uint64_t bytes) {
      mode = "stall";
      stall_after = bytes;
      return *this;
    }
    Answer& with_mode(std::string m) {
      mode = std::move(m);
      return *this;
    }
  };

  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::string target;  // the request line's target as sent ("//x/y" stays as it is)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw_body;  // the body's bytes

    // Every value of the header called name (letter case ignored), in order.
    std::vector<std::string> header_values(std::string_view name) const {
      std::vector<std::string> out;
      for (const auto& [k, v] : headers) {
        if (lower(k) == lower(name)) out.push_back(v);
      }
      return out;
    }
    std::optional<std::string> header(std::string_view name) const {
      auto all = header_values(name);
      if (all.empty()) return std::nullopt;
      return all.front();
    }
  };

  MockBackend() : ScriptedServer("mock_backend.py", "mock backend") {}

  // The answers to (method, path); each request takes the next, the last one stays. method "*": any method.
  void route(std::string method, std::string path, std::vector<Answer> answers) {
    auto list = nlohmann::json::array();
    for (const auto& a : answers) {
      nlohmann::json j{{"status", a.status}, {"delay_ms", a.delay_ms}, {"mode", a.mode}};
      j["headers"] = nlohmann::json::array();
      for (const auto& [k, v] : a.headers) j["headers"].push_back({k, v});
      if (a.file) j["file"] = *a.file;
      if (!a.length) j["length"] = false;
      if (a.mode == "stall") j["stall_after"] = a.stall_after;
      if (a.body_b64) j["body_b64"] = *a.body_b64;
      else j["body"] = a.body;
      list.push_back(std::move(j));
    }
    control({{"op", "route"}, {"method", std::move(method)}, {"path", std::move(path)}, {"answers", list}});
  }
  // One JSON answer with the given status.
  void route_json(std::string method, std::string path, int status, const std::string& body) {
    route(std::move(method), std::move(path), {Answer::json(status, body)});
  }

  std::vector<Request> requests() {
    std::vector<Request> out;
    auto got = control({{"op", "requests"}});
    for (const auto& r : got.value("requests", nlohmann::json::array())) {
      Request req{r["method"], r["path"], r["query"], r.value("target", ""), {}, r["body"], {}};
      if (r.contains("body_b64")) {
        if (auto raw = core::base64_decode(r["body_b64"].get<std::string>())) req.raw_body = std::move(*raw);
      }
      for (const auto& h : r["headers"]) req.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(req));
    }
    return out;
  }

  void reset() { control({{"op", "reset"}}); }
  // Lets the answers in mode "hold" go out, now and from now on.
  void release() { control({{"op", "release"}}); }

 private:
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }
};

}  // namespace tovik::testing
