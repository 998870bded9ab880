/*
 * Plays the user's part in dialogs with answers queued beforehand. Each kind of dialog has its own
 * queue and an ask takes the front answer of its kind, so order matters within a kind but not
 * between kinds. Asks of all kinds go into one log, which keeps their overall order. One mutex
 * guards the queues and the log, and the callback runs on the asking thread before the call
 * returns.
 */
#include "shell/dialogs.h"

namespace tovik::shell {

void ScriptedDialogs::answer_open(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mutex_);
  open_.push_back(std::move(paths));
}

void ScriptedDialogs::answer_save(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  save_.push_back(std::move(path));
}

void ScriptedDialogs::answer_message(bool ok) {
  std::lock_guard lock(mutex_);
  message_.push_back(ok);
}

std::vector<std::string> ScriptedDialogs::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void ScriptedDialogs::pick_open(FileDialogOptions options,
                                std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mutex_);
    // Title "Pick" asked from "main" is logged as "open Pick over main"; with no title, two spaces
    // stay between "open" and "over".
    asked_.push_back("open " + options.title.value_or("") + " over " + options.parent_window);
    if (!open_.empty()) {
      answer = std::move(open_.front());
      open_.pop_front();
    }
  }
  // Called with the lock released: the mutex is not recursive, so a callback that opens another
  // dialog would deadlock.
  done(std::move(answer));
}

void ScriptedDialogs::pick_save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back("save " + options.title.value_or("") + " over " + options.parent_window);
    if (!save_.empty()) {
      answer = std::move(save_.front());
      save_.pop_front();
    }
  }
  done(std::move(answer));
}

void ScriptedDialogs::message(MessageDialogOptions options, std::function<void(bool)> done) {
  // With no answer queued, the box reports false.
  bool answer = false;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back("message " + options.message + " over " + options.parent_window);
    if (!message_.empty()) {
      answer = message_.front();
      message_.pop_front();
    }
  }
  done(answer);
}

}  // namespace tovik::shell
