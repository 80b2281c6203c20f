/*
 * Turns git's reference logs into graph nodes, skipping lines whose digests are already in the map
 * from an earlier pass. extract_reflog collects the HEAD log and the files that walk finds;
 * reflog_window then compares each line with the ref's old digests, adds nodes to the shared
 * Builder and returns the set to remember. Folders and logs that cannot be read are passed over,
 * so the other refs are still handled.
 */
#include "bin/quorvane-sync/git/reflog.hpp"

#include <system_error>

#include "bin/quorvane-sync/git/git_graph_elements.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace git_state {

namespace fs = std::filesystem;

namespace {

// Folders below the logs folder deeper than this are not entered: a symbolic link pointing back
// up would otherwise be walked until the stack runs out. Ref names are never nested this deep.
constexpr int MAX_DEPTH = 32;

}  // namespace

std::set<std::string> reflog_window(Builder& b, const std::string& ref, std::string_view log,
                                    const std::set<std::string>& old) {
  auto all = lines(log);
  size_t first = all.size() > REFLOG_WINDOW ? all.size() - REFLOG_WINDOW : 0;
  std::set<std::string> current;
  for (size_t i = first; i < all.size(); ++i) {
    std::string_view line = all[i];
    std::string d = digest(line);
    // Recorded before the field check below, so a malformed line also counts as seen and is not
    // parsed again next time.
    current.insert(d);
    if (old.count(d)) continue;
    size_t tab = line.find('\t');
    std::string_view head = line.substr(0, tab);
    std::string_view tail = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    auto f = fields(head);
    // The name may be several words, so the hashes are read from the front and the time from the
    // back: "old new Build Bot <mail> 1700000000 +0100" has 7 fields and its time is f[5].
    if (f.size() < 5) continue;
    size_t colon = tail.find(": ");
    // A pull or clone from a URL with a token in it names that URL in either part.
    std::string action = strip_userinfo(tail.substr(0, colon));
    std::string message = colon == std::string_view::npos ? std::string() : strip_userinfo(tail.substr(colon + 2));
    const std::string new_sha(f[1]);
    b.node("reflog", GIT_REFLOG_ENTRY, b.repo_id + ":reflog:" + ref + ":" + d,
           {{"ref", ref},
            {"old_sha", std::string(f[0])},
            {"new_sha", new_sha},
            {"timestamp", std::string(f[f.size() - 2])},
            {"action", std::move(action)},
            {"message", std::move(message)},
            {"gitcommit_id", git_graph::commit_id(b.repo_id, new_sha)}});
  }
  std::set<std::string> merged = old;
  merged.insert(current.begin(), current.end());
  // With 450 old digests and 60 new ones the union is 510, above 500, so only the window's digests
  // stay; the dropped ones belong to lines outside this window.
  return merged.size() > REFLOG_SEEN_CAP ? current : merged;
}

void walk(const fs::path& base, const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& out,
          int depth) {
  if (depth > MAX_DEPTH) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code sec;
    if (fs::is_directory(fs::status(p, sec))) {
      walk(base, p, out, depth + 1);
      continue;
    }
    fs::path rel = p.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") continue;
    std::string name = utf8::lossy(rel.string());
    for (char& c : name)
      if (c == '\\') c = '/';
    out.emplace_back(std::move(name), p);
  }
}

SeenMap extract_reflog(const fs::path& repo, Builder& b, const SeenMap& previous) {
  const fs::path logs = repo / ".git" / "logs";
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_regular_file(fs::status(logs / "HEAD", ec))) files.emplace_back("HEAD", logs / "HEAD");
  walk(logs, logs / "refs", files);

  static const std::set<std::string> none;
  SeenMap result;
  for (const auto& [ref, file] : files) {
    auto text = files::read_file(file);
    // A ref skipped here gets no entry in the result, so its old digests are not carried over.
    if (!text.ok() || !utf8::valid(*text)) continue;
    auto it = previous.find(ref);
    result[ref] = reflog_window(b, ref, *text, it == previous.end() ? none : it->second);
  }
  // node() filed ids under this kind, but they cover only the newly seen lines, not all entries of
  // the logs.
  b.keys.erase("reflog");
  return result;
}

}  // namespace git_state
