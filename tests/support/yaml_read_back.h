// Reads a YAML file back as the agent reads it (PyYAML's safe loader, through tests/fixtures/yaml_to_json.py), as JSON
// in the file's key order; a value under a local tag ("!name") comes back as {"!name": value}.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_io.h"

namespace tovik::testing {

inline nlohmann::ordered_json yaml_read_back(const std::filesystem::path& file) {
  const std::string cmd = python() + " " + (fixtures_dir() / "yaml_to_json.py").string() + " " + file.string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return nlohmann::ordered_json::parse(out);
}

}  // namespace tovik::testing
