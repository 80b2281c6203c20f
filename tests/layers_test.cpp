// The folders' layers as ARCHITECTURE.md draws them: no source includes a header of a layer
// above its own, nor one of a library its own library does not link.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// The libraries as the CMake lists under src/ declare them.
struct Libraries {
  std::map<std::string, std::set<std::string>> links;  // library -> our libraries it links
  std::map<std::string, std::string> owner;            // source below src/ -> its library

  // The library itself and every library it links, directly or through others.
  std::set<std::string> reach(const std::string& lib) const {
    std::set<std::string> out{lib};
    std::vector<std::string> todo{lib};
    while (!todo.empty()) {
      const std::string l = todo.back();
      todo.pop_back();
      auto it = links.find(l);
      if (it == links.end()) continue;
      for (const auto& d : it->second)
        if (out.insert(d).second) todo.push_back(d);
    }
    return out;
  }

  // The libraries a file below src/ may belong to: its source pair's, else (a header of its own)
  // those of the other sources in its folder.
  std::set<std::string> of(const std::string& rel) const {
    const std::string stem = rel.substr(0, rel.rfind('.'));
    if (auto it = owner.find(stem + ".cpp"); it != owner.end()) return {it->second};
    std::set<std::string> out;
    const std::string folder = fs::path(rel).parent_path().generic_string();
    for (const auto& [file, lib] : owner)
      if (fs::path(file).parent_path().generic_string() == folder) out.insert(lib);
    return out;
  }
};

Libraries read_libraries(const fs::path& src) {
  Libraries libs;
  const std::regex call(R"re(\b(qv_module|target_sources|target_link_libraries)\s*\(([^)]*)\))re");
  const std::regex comment("#[^\n]*");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    const fs::path base = fs::relative(entry.path().parent_path(), src);
    std::ifstream in(entry.path());
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = std::regex_replace(whole.str(), comment, "");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const std::string what = (*it)[1].str();
      std::istringstream words((*it)[2].str());
      std::string lib, word, mode = what == "target_sources" ? "" : "DEPS";
      words >> lib;
      libs.links[lib];
      while (words >> word) {
        if (word == "SOURCES" || word == "DEPS") {
          mode = word;
        } else if (word == "PRIVATE" || word == "PUBLIC" || word == "INTERFACE") {
          if (what == "target_sources") mode = "SOURCES";
        } else if (mode == "SOURCES") {
          libs.owner[(base / word).lexically_normal().generic_string()] = lib;
        } else if (mode == "DEPS" && word.rfind("qv_", 0) == 0) {
          libs.links[lib].insert(word);
        }
      }
    }
  }
  return libs;
}

TEST(Layers, NoIncludeReachesALibraryItsOwnDoesNotLink) {
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  const Libraries libs = read_libraries(src);
  // The reading of the lists itself: a job links the upload and git reading, never the daemon.
  ASSERT_GT(libs.owner.size(), 100u);
  const auto jobs = libs.reach("qv_sync_jobs");
  EXPECT_TRUE(jobs.count("qv_sync_upload") && jobs.count("qv_sync_git") && jobs.count("qv_util"));
  EXPECT_FALSE(jobs.count("qv_sync_daemon"));

  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::vector<std::string> strays;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    std::set<std::string> may;
    for (const auto& lib : libs.of(rel)) may.merge(libs.reach(lib));
    if (may.empty()) continue;  // a program's own main file
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, m, include) || !fs::exists(src / m[1].str())) continue;
      const auto target = libs.of(m[1].str());
      if (!target.empty() && std::none_of(target.begin(), target.end(), [&](const auto& l) { return may.count(l); }))
        strays.push_back(rel + " includes " + m[1].str());
    }
  }
  EXPECT_TRUE(strays.empty()) << [&] {
    std::string all;
    for (const auto& c : strays) all += c + "\n";
    return all;
  }();
}

}  // namespace
