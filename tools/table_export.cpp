// Writes the application's command, event and plugin-command tables as JSON into a folder:
//   tovik_table_export <folder>  ->  <folder>/commands.json, events.json, plugin-commands.json
// Each file is replaced atomically, so that its readers never see a part.
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/table_export.h"
#include "core/atomic_write.h"

namespace {

bool write(const std::filesystem::path& target, const std::string& text) {
  auto written = tovik::core::atomic_write(target, text, {});
  if (!written) {
    std::fprintf(stderr, "tovik_table_export: %s\n", written.error().to_error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tovik_table_export <output folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "tovik_table_export: create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  bool ok = write(folder / "commands.json", tovik::app::commands_json().dump(2) + "\n");
  ok = write(folder / "events.json", tovik::app::events_json().dump(2) + "\n") && ok;
  ok = write(folder / "plugin-commands.json", tovik::app::plugin_commands_json().dump(2) + "\n") && ok;
  return ok ? 0 : 1;
}
