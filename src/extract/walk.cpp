#include "extract/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "extract/ignore.hpp"
#include "extract/pool.hpp"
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

// The rules in force in one folder: its own frame, then those of the folders above it up to the
// root, then those of the root's parent folders, innermost first. Never changed once made, so the
// folders below it share it while they are listed side by side.
struct Scope {
  std::shared_ptr<const Scope> up;
  Frame frame;
  int git = 0;       // frames of the chain inside a repository's top folder
  int nonempty = 0;  // frames of the chain with patterns
};
using ScopePtr = std::shared_ptr<const Scope>;

class Rules {
 public:
  explicit Rules(const Options& opts) : opts_(opts) {
    if (opts_.standard_filters) global_ = Matcher::from_file(global_excludes_path());
  }

  // The scope of the root's parent folders, outermost at the end of the chain; null at "/".
  ScopePtr ancestors(const fs::path& root) const {
    std::error_code ec;
    fs::path abs = fs::canonical(root, ec);
    if (ec) abs = fs::absolute(root, ec).lexically_normal();
    std::vector<fs::path> parents;
    for (fs::path p = abs; p.has_relative_path();) {
      p = p.parent_path();
      parents.push_back(p);
    }
    ScopePtr chain;
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      Frame f = load(*it, nullptr);
      f.ancestor = true;
      f.lead = abs.lexically_relative(*it).generic_string() + "/";
      chain = link(std::move(chain), std::move(f));
    }
    return chain;
  }

  // The scope of a walked folder below `up`. `names` is the folder's listing when the caller has
  // it, so absent files cost no lookup.
  ScopePtr enter(ScopePtr up, const fs::path& dir, const std::string& rel_dir,
                 const std::vector<std::string>* names) const {
    Frame f = load(dir, names);
    f.strip = rel_dir.empty() ? 0 : rel_dir.size() + 1;
    return link(std::move(up), std::move(f));
  }

  // `buf` is the caller's scratch space for paths below the root's parents.
  Match decide(const Scope* scope, std::string_view rel, bool is_dir, std::string& buf) const {
    const int nonempty = scope ? scope->nonempty : 0;
    if (nonempty == 0 && global_.empty()) return Match::None;
    bool any_git = !opts_.require_git || (scope && scope->git > 0);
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
    for (const Scope* s = scope; s && nonempty > 0; s = s->up.get()) {
      const Frame& f = s->frame;
      if (f.empty()) {
        saw_git = saw_git || f.has_git;
      } else if (f.ancestor) {
        buf.assign(f.lead);
        buf.append(rel);
        visit(f, buf);
      } else {
        visit(f, rel.substr(f.strip));
      }
    }
    for (Match m : {ig, gi, ex}) {
      if (m != Match::None) return m;
    }
    return any_git ? global_.matched(rel, is_dir) : Match::None;
  }

 private:
  static ScopePtr link(ScopePtr up, Frame f) {
    auto s = std::make_shared<Scope>();
    s->git = (up ? up->git : 0) + (f.has_git ? 1 : 0);
    s->nonempty = (up ? up->nonempty : 0) + (f.empty() ? 0 : 1);
    s->frame = std::move(f);
    s->up = std::move(up);
    return s;
  }

  Frame load(const fs::path& dir, const std::vector<std::string>* names) const {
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

  const Options& opts_;
  Matcher global_;
};

struct DirEntry {
  std::string name;
  unsigned char type;
};

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenDir = std::unique_ptr<DIR, CloseDir>;

// The folder's entries; the folder stays open for look-ups by name.
OpenDir list_dir(const std::string& dir, std::vector<DirEntry>& out) {
  OpenDir d(::opendir(dir.c_str()));
  if (!d) return d;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), e->d_type});
  }
  return d;
}

unsigned char type_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// One folder of the walk and what its listing found: its candidate files in listing order, and
// where its subfolders go between them.
struct Folder {
  std::string abs, rel;
  ScopePtr scope;
  std::vector<Entry> files;
  std::vector<std::pair<size_t, size_t>> subfolders;  // (files listed before it, its folder number)
};

// The folders are listed side by side on the pool, each as soon as its parent's listing found
// it; the walk order is put together from the listings at the end, so it does not depend on
// which thread listed what, or when.
class Lister {
 public:
  Lister(const Options& opts, const Rules& rules) : opts_(opts), rules_(rules) {}

  std::vector<Entry> run(Folder root) {
    folders_.push_back(std::make_unique<Folder>(std::move(root)));
    ready_.push_back(0);
    pending_ = 1;
    pool::for_each_index(pool::threads(), [&](size_t) { work(); });
    if (error_) std::rethrow_exception(error_);
    std::vector<Entry> out;
    emit(0, out);
    return out;
  }

 private:
  void work() {
    std::vector<Folder> found;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      if (pending_ == 0 || error_) return;
      if (ready_.empty()) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
        continue;
      }
      Folder* f = folders_[ready_.back()].get();
      ready_.pop_back();
      lock.unlock();
      found.clear();
      std::exception_ptr err;
      try {
        list(*f, found);
      } catch (...) {
        err = std::current_exception();
      }
      lock.lock();
      if (err && !error_) error_ = err;
      const size_t first = folders_.size();
      for (size_t k = 0; k < found.size(); ++k) {
        f->subfolders[k].second = first + k;
        folders_.push_back(std::make_unique<Folder>(std::move(found[k])));
      }
      // Pushed in reverse, so that the first subfolder is listed next: the walk's own order,
      // which keeps the folders being listed close together on the disk.
      for (size_t k = found.size(); k-- > 0;) ready_.push_back(first + k);
      pending_ += found.size();
      --pending_;
      // One thread woken per folder found, and none beyond those idle: waking every thread for
      // each folder costs more than the listing.
      if (pending_ == 0 || error_) wake_.notify_all();
      else
        for (size_t k = std::min(found.size(), idle_); k > 0; --k) wake_.notify_one();
    }
  }

  // Lists one folder; its subfolders to list go to `found`, in listing order, each also named
  // in `f.subfolders` at its place (the caller fills in its number).
  void list(Folder& f, std::vector<Folder>& found) {
    std::vector<DirEntry> entries;
    const OpenDir dir = list_dir(f.abs, entries);
    if (!dir) return;
    ScopePtr scope = f.scope;
    if (opts_.standard_filters) {
      std::vector<std::string> names;
      for (const auto& e : entries)
        if (e.name[0] == '.') names.push_back(e.name);
      scope = rules_.enter(std::move(scope), f.abs, f.rel, &names);
    }
    std::string buf;
    for (auto& e : entries) {
      std::string rel = f.rel.empty() ? e.name : f.rel + "/" + e.name;
      std::string abs = f.abs.back() == '/' ? f.abs + e.name : f.abs + "/" + e.name;
      unsigned char type = e.type == DT_UNKNOWN ? type_of(abs) : e.type;
      bool is_dir = type == DT_DIR;
      if (!opts_.standard_filters) {
        if (e.name == ".git") continue;
      } else {
        Match m = rules_.decide(scope.get(), rel, is_dir, buf);
        if (m == Match::Ignore) continue;
        if (m == Match::None && e.name[0] == '.') continue;
        if (is_dir && opts_.skip_dir && opts_.skip_dir(e.name)) continue;
      }
      if (is_dir) {
        f.subfolders.emplace_back(f.files.size(), 0);
        found.push_back(Folder{std::move(abs), std::move(rel), scope, {}, {}});
      } else if (type == DT_REG || type == DT_LNK) {
        Entry& file = f.files.emplace_back(
            Entry{std::move(rel), std::move(abs), type == DT_REG ? Kind::File : Kind::Symlink, std::nullopt});
        struct stat st {};
        if (opts_.stat_files && type == DT_REG &&
            ::fstatat(::dirfd(dir.get()), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
          file.stat = stat_cache::of(st);
      }
    }
  }

  // Depth first: a folder's files, each subfolder's whole walk at its place among them.
  void emit(size_t i, std::vector<Entry>& out) {
    std::unique_ptr<Folder> f = std::move(folders_[i]);
    size_t k = 0;
    for (const auto& [before, sub] : f->subfolders) {
      for (; k < before; ++k) out.push_back(std::move(f->files[k]));
      emit(sub, out);
    }
    for (; k < f->files.size(); ++k) out.push_back(std::move(f->files[k]));
  }

  const Options& opts_;
  const Rules& rules_;
  std::mutex m_;  // guards everything below
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Folder>> folders_;
  std::vector<size_t> ready_;  // folders found and not yet taken, the next one last
  size_t pending_ = 0;         // folders found whose listing has not ended
  size_t idle_ = 0;            // threads waiting for a folder
  std::exception_ptr error_;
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

std::vector<Entry> list(const fs::path& root, const Options& opts) {
  Rules rules(opts);
  Folder top;
  top.abs = root.string();
  while (top.abs.size() > 1 && top.abs.back() == '/') top.abs.pop_back();
  if (opts.standard_filters) top.scope = rules.ancestors(root);
  return Lister(opts, rules).run(std::move(top));
}

void walk(const fs::path& root, const Options& opts, const std::function<void(Entry&&)>& on_entry) {
  for (Entry& e : list(root, opts)) on_entry(std::move(e));
}

bool is_ignored(const fs::path& root, std::string_view rel, bool is_dir, const Options& opts) {
  if (!opts.standard_filters) return false;
  Rules rules(opts);
  ScopePtr scope = rules.enter(rules.ancestors(root), root, "", nullptr);
  std::string buf;
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) break;
    std::string prefix(rel.substr(0, slash));
    if (rules.decide(scope.get(), prefix, true, buf) == Match::Ignore) return true;
    scope = rules.enter(std::move(scope), root / prefix, prefix, nullptr);
    pos = slash + 1;
  }
  return rules.decide(scope.get(), rel, is_dir, buf) == Match::Ignore;
}

}  // namespace walk
