// File pickers and message boxes. Called on the main thread; each answers once through its callback, later.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovik::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool multiple = false;
  bool directory = false;
  std::string parent_window;  // the label of the window that asked: the dialog belongs to it (modal, on top)
};

enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
  MessageButtons buttons = MessageButtons::Ok;
  std::string parent_window;  // as for a file dialog
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Chosen paths, or nullopt when the user cancelled.
  virtual void pick_open(FileDialogOptions options,
                         std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void pick_save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
  // True for OK or Yes.
  virtual void message(MessageDialogOptions options, std::function<void(bool)> done) = 0;
};

// Answers from a queue the test fills; records what was asked and over which window (tests).
class ScriptedDialogs : public Dialogs {
 public:
  void answer_open(std::optional<std::vector<std::string>> paths);
  void answer_save(std::optional<std::string> path);
  void answer_message(bool ok);
  std::vector<std::string> asked() const;

  void pick_open(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
  void message(MessageDialogOptions options, std::function<void(bool)> done) override;

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<std::vector<std::string>>> open_;
  std::deque<std::optional<std::string>> save_;
  std::deque<bool> message_;
  std::vector<std::string> asked_;
};

}  // namespace tovik::shell
