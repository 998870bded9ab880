// The agent's configuration file "config.yaml" in the Tovik home, read and written as one YAML document.
//
// Several parts of the application edit their own keys of this one file (the bridge entries, the MCP servers,
// the default model, the start-up repair of the terminal folder). Each edit reads the whole file, changes its
// keys and writes the whole file back, so every writer goes through the file's one AgentConfigStore: its lock
// is held for the whole read-change-write, and the file is replaced through a unique temporary sibling that is
// flushed to disk and renamed over it, so that readers (the agent) never see a torn file and no edit is lost.
// The temporary is named ".config.yaml.{pid}-{n}.tmp" after the writing process; a write first removes the
// temporaries of the same file whose process no longer runs (left by a writer killed before its rename).
//
// Thread-safety: any thread. The lock is a plain mutex, held only for the synchronous file work; callers on the
// async runtime run the store on the blocking pool and never hold it across an await.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/result.h"
#include "core/yaml_document.h"

namespace tovik::sales_agent {

inline constexpr const char* kAgentConfigFileName = "config.yaml";
inline constexpr const char* kVantorConfigLogTarget = "vantor_tovik_lib::sales_agent::vantor_config";

// The document in the file: an empty mapping when the file is missing or holds only white space.
// Errors: "read {path}" (unreadable, or not UTF-8), "parse YAML at {path}" (including a file of several documents).
Result<yaml::Value> read_agent_config(const std::filesystem::path& path);

// Replaces the file with the document, under the file's store lock. Creates the folder with its missing parents.
// Errors: "create vantor config parent dir at {dir}", "serialize vantor config" (also when the text written would
// not read back: nested deeper or grown larger than read_agent_config reads), "write {path}".
Result<void> write_agent_config(const std::filesystem::path& path, const yaml::Value& doc);

class AgentConfigStore {
 public:
  // An edit of the document; answers whether it changed anything (nothing is written when it did not).
  using Edit = std::function<Result<bool>(yaml::Value& doc)>;
  // An edit of the file's text, for writers that change lines rather than the document (missing file: "").
  using TextEdit = std::function<Result<bool>(std::string& text)>;

  // The one store of this file for the life of the process (paths are compared after making them absolute).
  static AgentConfigStore& of(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  Result<yaml::Value> read() const { return read_agent_config(path_); }
  Result<void> write(const yaml::Value& doc);
  // Read, edit and write back under the lock. Answers whether the file was written. A document that cannot be
  // read or parsed is never overwritten: its error is answered and the edit is not called.
  Result<bool> update(const Edit& edit);
  // The same on the text. An edited text that read_agent_config would refuse is not written: the file stays as it
  // was and the parser's error is answered under "refusing to write {path}: the new text does not parse".
  Result<bool> update_text(const TextEdit& edit);

  explicit AgentConfigStore(std::filesystem::path path) : path_(std::move(path)) {}
  AgentConfigStore(const AgentConfigStore&) = delete;
  AgentConfigStore& operator=(const AgentConfigStore&) = delete;

 private:
  Result<void> write_locked(const yaml::Value& doc);
  Result<void> write_text_locked(const std::string& text);

  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace tovik::sales_agent
