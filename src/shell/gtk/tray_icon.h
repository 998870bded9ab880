// The tray icon on a Linux desktop: a StatusNotifierItem of our own on the session bus when a watcher with a
// host runs there, else a GtkStatusIcon when the X11 screen has a system tray. With neither, the icon exists
// but the desktop shows nothing.
//
// Owned by the main thread: created, changed and destroyed there; its events are delivered there.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "shell/shell.h"

namespace tovik::shell {

class GtkTrayIcon {
 public:
  enum class Kind { StatusNotifier, StatusIcon, NoIcon };

  static Result<std::unique_ptr<GtkTrayIcon>> create(Shell& shell, TrayIconSpec spec);
  ~GtkTrayIcon();
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  Kind kind() const;
  bool shown() const { return kind() != Kind::NoIcon; }
  void set_tooltip(std::string tooltip);

  struct Impl;

 private:
  explicit GtkTrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::shell
