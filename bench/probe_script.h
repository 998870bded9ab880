// The probe script the benchmarks of the web view load into their page (bench/probe.js, or the file
// TOVIK_BENCH_PROBE_JS names); a program that cannot read it ends with a message naming the file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string read_bench_probe(const char* program) {
  const char* override_path = std::getenv("TOVIK_BENCH_PROBE_JS");
  const std::string path = override_path && *override_path ? override_path : TOVIK_BENCH_PROBE;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) {
    std::fprintf(stderr, "%s: cannot read the probe script %s\n", program, path.c_str());
    std::exit(2);
  }
  return text.str();
}
