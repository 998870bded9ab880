// File pickers through the desktop's native chooser (GtkFileChooserNative) and GTK message boxes.
#pragma once

#include "shell/dialogs.h"

namespace tovik::shell {

class GtkDialogs : public Dialogs {
 public:
  void pick_open(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
  void message(MessageDialogOptions options, std::function<void(bool)> done) override;
};

}  // namespace tovik::shell
