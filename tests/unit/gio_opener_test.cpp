// The GIO opener for real: default handlers and installed programs from sandboxed XDG folders, whose desktop
// entries start recorder scripts, and reveal against a stand-in file manager on a private session bus. Each case
// runs in a forked copy, since GIO reads the XDG folders and the bus address once per process.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "shell/gtk/gio_opener.h"
#include "shell/headless/headless_shell.h"
#include "support/child_io.h"
#include "support/forked.h"
#include "support/page_call.h"

namespace tovik::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// XDG folders of our own, with the system's MIME database so that "notes.txt" is text/plain. Desktop entries start
// a recorder that writes its arguments, each in brackets, as one line to a FIFO the test reads.
class XdgSandbox {
 public:
  XdgSandbox() {
    fs::create_directories(data() / "applications");
    fs::create_directories(dir_.path() / "sys" / "applications");
    fs::create_symlink("/usr/share/mime", dir_.path() / "sys" / "mime");
    fs::create_directories(dir_.path() / "config");
    fifo_ = dir_.path() / "launched.fifo";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Read-write: opening never blocks, and the FIFO never reads as ended between two writers.
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK);
    recorder_ = dir_.path() / "recorder.sh";
    write_file(recorder_,
               "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } > '" + fifo_.string() + "'\n",
               fs::perms::owner_all);
  }
  ~XdgSandbox() { ::close(fd_); }

  fs::path data() const { return dir_.path() / "data"; }
  const fs::path& root() const { return dir_.path(); }

  // A desktop entry that records "[<tag>][<argument>]...".
  void install(const std::string& id, const std::string& tag, const std::string& mime_types = "") {
    write_file(data() / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + tag +
                                                 "\nExec=" + recorder_.string() + " " + tag + " %U\n" +
                                                 (mime_types.empty() ? "" : "MimeType=" + mime_types + "\n"));
  }
  void make_default(const std::string& mime, const std::string& id) {
    std::ofstream(dir_.path() / "config" / "mimeapps.list", std::ios::app) << "[Default Applications]\n"
                                                                           << mime << "=" << id << "\n";
  }
  void enter() const {
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir_.path() / "sys").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir_.path() / "config").c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // The next line a recorder wrote; the recorder writes a line in several pieces, so this reads up to its end. The
  // limit only ends a test whose launch never came.
  std::string next_launch() const {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return pending_.empty() ? "(nothing launched)" : pending_ + "(line not ended)";
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  tovik::testing::TempDir dir_;
  fs::path fifo_, recorder_;
  int fd_ = -1;
  mutable std::string pending_;  // read from the FIFO, not yet handed out as a line
};

std::string file_uri(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri;
  g_free(uri);
  g_object_unref(f);
  return out;
}

TEST(GioOpener, OpensWithTheDefaultHandlerAndStartsTheSoundSettings) {
  XdgSandbox box;
  box.install("recorder-text.desktop", "text", "text/plain;");
  box.make_default("text/plain", "recorder-text.desktop");
  box.install("pavucontrol.desktop", "pavucontrol");
  const fs::path odd = box.root() / "a 'quoted' $(name).txt";
  write_file(odd, "n");
  tovik::testing::run_forked([&] {
    box.enter();
    HeadlessShell shell;
    shell.set_dispatcher(app::invoke_handler);
    shell.managed().manage<Opener>(std::make_shared<GioOpener>());

    auto opened = tovik::testing::page_call(shell, "shell_open_path", {{"path", "  \"" + odd.string() + "\" "}});
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "");
    // The path reaches the program as one argument: nothing in it was read by a shell.
    EXPECT_EQ(box.next_launch(), "[text][" + odd.string() + "]");

    auto settings = tovik::testing::page_call(shell, "shell_open_microphone_settings");
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(box.next_launch(), "[pavucontrol]");
  });
}

TEST(GioOpener, WithoutHandlersTheFailuresAreNamed) {
  XdgSandbox box;
  const fs::path file = box.root() / "notes.txt";
  write_file(file, "n");
  tovik::testing::run_forked([&] {
    box.enter();
    HeadlessShell shell;
    shell.set_dispatcher(app::invoke_handler);
    shell.managed().manage<Opener>(std::make_shared<GioOpener>());

    auto opened = tovik::testing::page_call(shell, "shell_open_path", {{"path", file.string()}});
    ASSERT_TRUE(opened);
    EXPECT_THAT(opened->get<std::string>(), StartsWith("Launcher " + file_uri(file) + " failed with "));

    auto settings = tovik::testing::page_call(shell, "shell_open_microphone_settings");
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().text(), "open microphone settings: no sound settings program is installed");
  });
}

// A stand-in file manager: owns org.freedesktop.FileManager1 on the bus and records ShowItems on its own thread.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~StandInFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StandInFileManager*>(data);
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &iter, &startup);
          const gchar* uri = nullptr;
          {
            std::lock_guard lock(self->mutex_);
            while (g_variant_iter_next(iter, "&s", &uri)) self->shown_.push_back(uri);
          }
          g_variant_iter_free(iter);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

TEST(GioOpener, RevealAsksTheFileManagerElseOpensTheFolder) {
  XdgSandbox box;
  box.install("recorder-dir.desktop", "folder", "inode/directory;");
  box.make_default("inode/directory", "recorder-dir.desktop");
  const fs::path file = box.root() / "shown.txt";
  write_file(file, "s");
  tovik::testing::run_forked([&] {
    box.enter();
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    {
      HeadlessShell shell;
      shell.set_dispatcher(app::invoke_handler);
      shell.managed().manage<Opener>(std::make_shared<GioOpener>());
      {
        StandInFileManager manager(g_test_dbus_get_bus_address(bus));
        auto r = tovik::testing::page_call(shell, "shell_show_item_in_folder", {{"path", file.string()}});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(manager.shown(), std::vector<std::string>{file_uri(file)});
      }
      // Nobody owns the name now: the folder that holds the item opens.
      auto r = tovik::testing::page_call(shell, "shell_show_item_in_folder", {{"path", file.string()}});
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(box.next_launch(), "[folder][" + box.root().string() + "]");
    }
    g_test_dbus_down(bus);
    g_object_unref(bus);
  });
}

}  // namespace
}  // namespace tovik::shell
