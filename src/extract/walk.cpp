#include "extract/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "extract/ignore.hpp"
#include "util/env.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"

namespace walk {

namespace fs = std::filesystem;
using ignore::Match;
using ignore::Matcher;

namespace {

// Git's own notion of the home folder, HOME alone (not repo_key::home_dir, which falls back to
// USERPROFILE and "."), so the global ignore file found here is the one git would read.
std::optional<std::string> home() {
  auto h = env::get("HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

fs::path xdg_config_home() {
  if (auto x = env::get("XDG_CONFIG_HOME"); x && !x->empty()) return fs::path(*x);
  if (auto h = home()) return fs::path(*h) / ".config";
  return {};
}

// The value of core.excludesFile in one git configuration text (the last one wins).
std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  for (std::string_view line : text::split(text, '\n')) {
    line = text::trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view section = text::trim(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      in_core = text::ascii_lower(section) == "core";
      if (close == std::string_view::npos) continue;
      line = text::trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_lower(text::trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view raw = text::trim(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        char n = raw[++i];
        value += n == 't' ? '\t' : n == 'n' ? '\n' : n;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    value = std::string(text::trim(value));
    if (!value.empty()) found = value;
  }
  return found;
}

// Files the walk reads for its own use are regular files of modest size: a ".git" file or a
// "commondir" that is a FIFO or /dev/zero must neither block the walk nor fill the memory.
constexpr size_t GIT_POINTER_LIMIT = 64 * 1024;
constexpr size_t GIT_CONFIG_LIMIT = 4 * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& p, size_t limit) {
  auto r = safe_read::regular(p, limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The folder holding info/exclude for a working tree whose ".git" entry is `dot_git`, of the
// kind `st` says: the folder itself, or for a linked worktree or submodule the common folder its
// "gitdir:" names.
std::optional<fs::path> git_common_dir(const fs::path& dot_git, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_text(dot_git, GIT_POINTER_LIMIT);
  if (!text) return std::nullopt;
  std::string_view line = text::trim(*text);
  if (line.substr(0, 7) != "gitdir:") return std::nullopt;
  fs::path gitdir(std::string(text::trim(line.substr(7))));
  if (gitdir.is_relative()) gitdir = dot_git.parent_path() / gitdir;
  if (auto common = read_text(gitdir / "commondir", GIT_POINTER_LIMIT)) {
    fs::path c(std::string(text::trim(*common)));
    return c.is_relative() ? gitdir / c : c;
  }
  return gitdir;
}

struct Frame {
  size_t strip = 0;   // walked folder: length of "its/path/" to remove from a root-relative path
  std::string lead;   // parent of the root: the root's path below it plus "/", to prepend
  bool ancestor = false;
  bool has_git = false;
  Matcher dot_ignore, gitignore, exclude;

  bool empty() const { return dot_ignore.empty() && gitignore.empty() && exclude.empty(); }
};

class Rules {
 public:
  Rules(const Options& opts) : opts_(opts) {
    if (opts_.standard_filters) {
      global_ = Matcher::from_file(global_excludes_path());
      if (!global_.empty()) ++nonempty_;
    }
  }

  void push_ancestors(const fs::path& root) {
    std::error_code ec;
    fs::path abs = fs::canonical(root, ec);
    if (ec) abs = fs::absolute(root, ec).lexically_normal();
    std::vector<fs::path> parents;
    for (fs::path p = abs; p.has_relative_path();) {
      p = p.parent_path();
      parents.push_back(p);
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      Frame& f = ancestors_.emplace_back(load(*it, nullptr));
      f.ancestor = true;
      f.lead = abs.lexically_relative(*it).generic_string() + "/";
      count(f, 1);
    }
  }

  // `names` is the folder's listing when the caller has it, so absent files cost no lookup.
  void push_dir(const fs::path& dir, const std::string& rel_dir, const std::vector<std::string>* names) {
    Frame& f = frames_.emplace_back(load(dir, names));
    f.strip = rel_dir.empty() ? 0 : rel_dir.size() + 1;
    count(f, 1);
  }

  void pop() {
    count(frames_.back(), -1);
    frames_.pop_back();
  }

  Match decide(std::string_view rel, bool is_dir) {
    if (nonempty_ == 0) return Match::None;
    bool any_git = !opts_.require_git || git_ > 0;
    Match ig = Match::None, gi = Match::None, ex = Match::None;
    bool saw_git = false;
    auto visit = [&](const Frame& f, std::string_view path) {
      if (ig == Match::None) ig = f.dot_ignore.matched(path, is_dir);
      if (any_git && !saw_git) {
        if (gi == Match::None) gi = f.gitignore.matched(path, is_dir);
        if (ex == Match::None) ex = f.exclude.matched(path, is_dir);
      }
      saw_git = saw_git || f.has_git;
    };
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->empty()) saw_git = saw_git || it->has_git;
      else visit(*it, rel.substr(it->strip));
    }
    for (auto it = ancestors_.rbegin(); it != ancestors_.rend(); ++it) {
      if (it->empty()) {
        saw_git = saw_git || it->has_git;
      } else {
        buf_.assign(it->lead);
        buf_.append(rel);
        visit(*it, buf_);
      }
    }
    for (Match m : {ig, gi, ex}) {
      if (m != Match::None) return m;
    }
    return any_git ? global_.matched(rel, is_dir) : Match::None;
  }

 private:
  Frame load(const fs::path& dir, const std::vector<std::string>* names) {
    auto listed = [&](const char* name) {
      if (!names) return true;
      for (const auto& n : *names)
        if (n == name) return true;
      return false;
    };
    Frame f;
    f.dot_ignore = listed(".ignore") ? Matcher::from_file(dir / ".ignore") : Matcher();
    f.gitignore = listed(".gitignore") ? Matcher::from_file(dir / ".gitignore") : Matcher();
    if (listed(".git")) {
      const fs::path dot_git = dir / ".git";
      struct stat st {};
      if (::stat(dot_git.c_str(), &st) == 0) {
        f.has_git = opts_.require_git;
        if (auto common = git_common_dir(dot_git, st)) f.exclude = Matcher::from_file(*common / "info" / "exclude");
      }
    }
    return f;
  }

  void count(const Frame& f, int delta) {
    if (f.has_git) git_ += delta;
    if (!f.empty()) nonempty_ += delta;
  }

  const Options& opts_;
  std::vector<Frame> ancestors_;  // outermost first
  std::vector<Frame> frames_;     // the root first
  Matcher global_;
  int nonempty_ = 0;
  int git_ = 0;
  std::string buf_;
};

struct DirEntry {
  std::string name;
  unsigned char type;
};

bool list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), e->d_type});
  }
  ::closedir(d);
  return true;
}

unsigned char type_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

struct Walker {
  const Options& opts;
  const std::function<void(Entry&&)>& on_entry;
  Rules rules;

  void dir(const std::string& abs_dir, const std::string& rel_dir) {
    std::vector<DirEntry> list;
    if (!list_dir(abs_dir, list)) return;
    if (opts.standard_filters) {
      std::vector<std::string> names;
      names.reserve(list.size());
      for (const auto& e : list)
        if (e.name[0] == '.') names.push_back(e.name);
      rules.push_dir(abs_dir, rel_dir, &names);
    }
    for (auto& e : list) {
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      std::string abs = abs_dir.back() == '/' ? abs_dir + e.name : abs_dir + "/" + e.name;
      unsigned char type = e.type == DT_UNKNOWN ? type_of(abs) : e.type;
      bool is_dir = type == DT_DIR;
      if (!opts.standard_filters) {
        if (e.name == ".git") continue;
      } else {
        Match m = rules.decide(rel, is_dir);
        if (m == Match::Ignore) continue;
        if (m == Match::None && e.name[0] == '.') continue;
        if (is_dir && opts.skip_dir && opts.skip_dir(e.name)) continue;
      }
      if (is_dir) {
        dir(abs, rel);
      } else if (type == DT_REG || type == DT_LNK) {
        on_entry(Entry{std::move(rel), fs::path(std::move(abs)), type == DT_REG ? Kind::File : Kind::Symlink});
      }
    }
    if (opts.standard_filters) rules.pop();
  }
};

}  // namespace

fs::path global_excludes_path() {
  std::optional<std::string> setting;
  if (auto h = home()) {
    if (auto t = read_text(fs::path(*h) / ".gitconfig", GIT_CONFIG_LIMIT)) setting = excludes_file_setting(*t);
  }
  fs::path xdg = xdg_config_home();
  if (!setting && !xdg.empty()) {
    if (auto t = read_text(xdg / "git" / "config", GIT_CONFIG_LIMIT)) setting = excludes_file_setting(*t);
  }
  if (setting) {
    if (setting->substr(0, 2) == "~/") {
      auto h = home();
      return h ? fs::path(*h) / setting->substr(2) : fs::path();
    }
    return fs::path(*setting);
  }
  return xdg.empty() ? fs::path() : xdg / "git" / "ignore";
}

void walk(const fs::path& root, const Options& opts, const std::function<void(Entry&&)>& on_entry) {
  Walker w{opts, on_entry, Rules(opts)};
  if (opts.standard_filters) w.rules.push_ancestors(root);
  std::string base = root.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  w.dir(base, "");
}

bool is_ignored(const fs::path& root, std::string_view rel, bool is_dir, const Options& opts) {
  if (!opts.standard_filters) return false;
  Rules rules(opts);
  rules.push_ancestors(root);
  rules.push_dir(root, "", nullptr);
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) break;
    std::string prefix(rel.substr(0, slash));
    if (rules.decide(prefix, true) == Match::Ignore) return true;
    rules.push_dir(root / prefix, prefix, nullptr);
    pos = slash + 1;
  }
  return rules.decide(rel, is_dir) == Match::Ignore;
}

}  // namespace walk
