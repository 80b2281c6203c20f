#include "bin/quorvane-sync/cli/register_commands.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace register_commands {

namespace fs = std::filesystem;

namespace {

// A checkout is a folder (links followed) holding an entry named ".git", a folder or a file.
bool is_checkout(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  return fs::exists(path / ".git", ec);
}

// The checkouts directly inside `parent`, in the order the listing gives them.
qv::Result<std::vector<fs::path>> checkouts_in(const fs::path& parent) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return qv::Error(ec.message()).context("reading " + parent.string());
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end;) {
    const std::string name = utf8::lossy(it->path().filename().native());
    if (!name.starts_with(".") && name != "node_modules") {
      fs::path path = parent / it->path().filename();
      if (is_checkout(path)) out.push_back(std::move(path));
    }
    it.increment(ec);
    if (ec) return qv::Error(ec.message()).context("reading " + parent.string());
  }
  return out;
}

bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}

// The user information of a URL with an authority ("user:secret" of "https://user:secret@h/x").
std::optional<std::string> user_info(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(authority.substr(0, at));
}

// Removes the user information of `url` wherever it stands in `text` (git's messages quote the URL).
std::string redact_in(std::string text, std::string_view url) {
  auto info = user_info(url);
  if (!info) return text;
  const std::string secret = *info + "@";
  for (size_t at; (at = text.find(secret)) != std::string::npos;) text.erase(at, secret.size());
  return text;
}

}  // namespace

qv::Result<void> init(const fs::path& repo, const enroll::InitOneOpts& opts) {
  const fs::path canonical = QV_TRY(wake::repo_path(repo));
  return enroll::init_one(canonical, opts);
}

qv::Result<void> init_parent(const fs::path& parent, const enroll::InitOneOpts& opts) {
  std::error_code ec;
  const fs::path root = fs::canonical(parent, ec);
  if (ec) return qv::Error(ec.message()).context("parent path");
  const std::vector<fs::path> found = QV_TRY(checkouts_in(root));
  if (opts.repo_id && !opts.repo_id->empty() && found.size() > 1) {
    return qv::fail("--repo-id " + *opts.repo_id + " would give all " + std::to_string(found.size()) +
                    " checkouts under " + root.string() +
                    " the same id and merge their graphs; register each with `quorvane-sync init --repo <folder> "
                    "--repo-id <id>` instead");
  }
  uint32_t registered = 0, already = 0, failed = 0;
  for (const fs::path& path : found) {
    if (config::SyncConfig::load(path).ok()) {
      std::fprintf(stderr, "quorvane-sync: %s already registered — skipping\n", path.c_str());
      ++already;
      continue;
    }
    if (auto r = enroll::init_one(path, opts); r.ok()) {
      ++registered;
    } else {
      std::fprintf(stderr, "quorvane-sync: %s registration failed: %s\n", path.c_str(), r.error().to_string().c_str());
      ++failed;
    }
  }
  std::fprintf(stderr,
               "quorvane-sync: discovered %zu git repo(s) under %s — %u registered, %u already registered, %u failed\n",
               found.size(), root.c_str(), registered, already, failed);
  if (failed > 0) {
    return qv::fail(std::to_string(failed) + " of " + std::to_string(found.size()) + " registration(s) under " +
                    root.string() + " failed");
  }
  return {};
}

qv::Result<fs::path> clone_target(std::string_view url) {
  const std::string key = gitstate::normalize_remote(url);
  const auto slash = key.rfind('/');
  if (slash == std::string::npos) return qv::fail("could not derive owner/name from the clone URL");
  const std::string name = key.substr(slash + 1);
  const std::string before = key.substr(0, slash);
  const auto owner_start = before.rfind('/');
  const std::string owner = owner_start == std::string::npos ? before : before.substr(owner_start + 1);
  // The target must be a new folder two levels below the managed folder, never above or beside it.
  if (!plain_name(owner) || !plain_name(name)) return qv::fail("could not derive owner/name from the clone URL");
  return repo_key::state_home() / "repos" / owner / name;
}

std::string redact_url(std::string_view url) {
  auto info = user_info(url);
  if (!info) return std::string(url);
  std::string out(url);
  out.erase(url.find("://") + 3, info->size() + 1);
  return out;
}

qv::Result<void> add_remote(const AddRemoteOpts& opts) {
  const std::string shown = redact_url(opts.url);
  // git would read such a URL as an option (some of which run commands).
  if (opts.url.starts_with("-")) return qv::fail("refusing the clone URL " + shown + ": it begins with \"-\"");
  const fs::path target = QV_TRY(clone_target(opts.url));

  std::error_code ec;
  if (fs::is_directory(target / ".git", ec)) {
    std::fprintf(stderr, "quorvane-sync: %s already cloned — reusing\n", target.c_str());
  } else {
    const bool existed = fs::exists(fs::symlink_status(target, ec));
    if (existed && !(fs::is_directory(fs::symlink_status(target, ec)) && fs::is_empty(target, ec) && !ec)) {
      return qv::fail(target.string() + " already exists and is not a git checkout; move it away to clone " + shown +
                      " there");
    }
    QV_TRY(files::create_dirs(target.parent_path()));
    std::fprintf(stderr, "quorvane-sync: cloning %s → %s\n", shown.c_str(), target.c_str());
    std::vector<std::string> argv{"git", "clone", "--depth", "1", "--single-branch"};
    if (opts.branch) argv.insert(argv.end(), {"--branch", *opts.branch});
    argv.insert(argv.end(), {"--", opts.url, target.string()});
    auto ran = proc::run(argv);
    if (!ran.ok()) return qv::fail(redact_in(ran.error().to_string(), opts.url));
    const proc::Output& out = *ran;
    if (!out.success()) {
      // Only what this run made goes; a folder that was there before stays.
      if (!existed) fs::remove_all(target, ec);
      return qv::fail("git clone failed: " + redact_in(std::string(text::trim_unicode(utf8::lossy(out.err))), opts.url));
    }
  }
  enroll::InitOneOpts init;
  init.api_url = opts.api_url;
  init.token = opts.token;
  init.no_hooks = true;
  return enroll::init_one(target, init);
}

}  // namespace register_commands
