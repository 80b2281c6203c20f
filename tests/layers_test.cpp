// The folders' layers as ARCHITECTURE.md draws them: no source includes a header of a layer
// above its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom up; a folder not listed here belongs to no layer and is not checked.
const std::vector<std::string> LAYERS = {
    "util",
    "model",
    "identity",
    "filters",
    "net",
    "rpc",
    "lang",
    "extract",
    "bin/quorvane-sync/config",
    "bin/quorvane-sync/agents",
    "bin/quorvane-sync/auth",
    "bin/quorvane-sync/git",
    "bin/quorvane-sync/recommend",
    "bin/quorvane-sync/upload",
    "bin/quorvane-sync/register",
    "bin/quorvane-sync/jobs",
    "bin/quorvane-sync/remote",
    "bin/quorvane-sync/daemon",
    "bin/quorvane-sync/client",
    "bin/quorvane-sync/integration",
    "bin/quorvane-sync/cli",
    "bin/quorvane-sync/main",
    "bin/quorvane-cli",
};

// The layer of a path below src/: the longest listed folder that holds it.
std::optional<size_t> layer_of(const std::string& rel) {
  std::optional<size_t> best;
  for (size_t i = 0; i < LAYERS.size(); ++i) {
    const std::string& l = LAYERS[i];
    if (rel.compare(0, l.size(), l) == 0 && rel.size() > l.size() && rel[l.size()] == '/' &&
        (!best || l.size() > LAYERS[*best].size()))
      best = i;
  }
  return best;
}

TEST(Layers, NoIncludeClimbsAboveItsOwnLayer) {
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<std::string> climbs;
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    const auto own = layer_of(rel);
    if (!own) continue;
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include)) continue;
      const auto target = layer_of(m[1].str());
      ++checked;
      if (target && *target > *own) climbs.push_back(rel + " includes " + m[1].str());
    }
  }
  EXPECT_GT(checked, 100u);
  EXPECT_TRUE(climbs.empty()) << [&] {
    std::string all;
    for (const auto& c : climbs) all += c + "\n";
    return all;
  }();
}

}  // namespace
