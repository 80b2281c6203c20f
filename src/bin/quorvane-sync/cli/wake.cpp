/*
 * Turns a repository folder and a list of changed paths into a sync, by posting to the daemon or,
 * if that fails, by running the job in this process. A notification first resolves the folder to
 * its canonical path, then checks the registration under that path, and only then contacts the
 * daemon. The in-process job is the only route that prints a summary. A separate upward walk finds
 * the registered folder for a file path when the caller does not know the repository.
 */
#include "bin/quorvane-sync/cli/wake.hpp"

#include <cstdio>
#include <system_error>

#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "util/utf8.hpp"

namespace wake {

namespace fs = std::filesystem;

// Uses the error_code form of canonical, so a missing folder comes back as a Result and not as an
// exception.
qv::Result<fs::path> repo_path(const fs::path& repo) {
  std::error_code ec;
  fs::path canonical = fs::canonical(repo, ec);
  if (ec) return qv::Error(ec.message()).context("repo path");
  return canonical;
}

// A load that fails for whatever reason counts as not registered, so callers see one empty answer
// for that and for a disabled entry.
std::optional<config::SyncConfig> synced_entry(const fs::path& canonical) {
  auto cfg = config::SyncConfig::load(canonical);
  if (!cfg.ok() || cfg->sync_disabled) return std::nullopt;
  return std::move(cfg).value();
}

// Resolving comes before the registration check, so a folder that does not exist is an error while
// an existing unregistered one succeeds silently.
qv::Result<void> notify(const fs::path& repo, const std::vector<std::string>& paths) {
  const fs::path canonical = QV_TRY(repo_path(repo));
  if (!synced_entry(canonical)) return {};
  // JSON strings must be UTF-8 but a native path may hold other bytes, hence the lossy conversion;
  // the in-process job below gets the exact path instead.
  const qv::Json body = {{"paths", paths}, {"repo", utf8::lossy(canonical.native())}};
  // Any failed post leads to the local job, not just a refused connection.
  if (daemon_client::post_daemon("/notify", body).ok()) return {};
  std::optional<std::vector<fs::path>> changed;
  // An empty list leaves the optional unset, which asks for a full pass; an engaged but empty
  // vector would instead name zero changed files.
  if (!paths.empty()) changed.emplace(paths.begin(), paths.end());
  report(QV_TRY(syncjob::run_sync(config::RepoIdentity::resolve(canonical), changed)));
  return {};
}

std::string report_line(const syncjob::SyncSummary& s) {
  if (s.unchanged) return "quorvane-sync: nothing to sync";
  // substr shortens a 40-digit hash to 12 and returns a shorter one whole; a missing head prints
  // as "-".
  const std::string sha = s.head ? s.head->substr(0, 12) : "-";
  return "quorvane-sync: synced elements=" + std::to_string(s.elements) + " deletes=" + std::to_string(s.deletes) +
         " batches=" + std::to_string(s.batches) + " branch=" + s.branch.value_or("-") + " sha=" + sha;
}

void report(const syncjob::SyncSummary& summary) { std::fprintf(stderr, "%s\n", report_line(summary).c_str()); }

namespace {

// A "." after the first character of the name: a.rs, x. and my.app have one; .gitignore does not.
bool has_extension(const fs::path& name) {
  const std::string& s = name.native();
  // The search starts at index 1 so that a leading dot does not count: "a.rs" matches at 1,
  // ".gitignore" nowhere. ".." would match at 1 and is excluded by name.
  return s.size() > 1 && s != ".." && s.find('.', 1) != std::string::npos;
}

}  // namespace

// The nearest registered ancestor wins. Only a successful load is tested, so a folder whose sync
// is off also ends the walk; callers that care must check with synced_entry.
std::optional<fs::path> find_synced_repo_for_path(const fs::path& path) {
  fs::path start = path;
  std::error_code ec;
  // The disk check catches existing files without an extension, such as Makefile; the name check
  // catches files already deleted, for which is_regular_file returns false.
  if (fs::is_regular_file(path, ec) || has_extension(path.filename())) {
    if (!path.has_relative_path()) return std::nullopt;  // a root has no parent
    start = path.parent_path();
  }
  // For "/r/src/a.rs" this tries "/r/src", "/r" and then "/", where the walk ends because a root
  // has no relative part. A relative "src/a.rs" tries "src" and stops at the empty path, so the
  // working directory itself is not looked up.
  for (fs::path dir = start;;) {
    if (!dir.empty() && config::SyncConfig::load(dir).ok()) return dir;
    if (dir.empty() || !dir.has_relative_path()) return std::nullopt;
    fs::path up = dir.parent_path();
    // Guards against looping forever should a step up not change the path.
    if (up == dir) return std::nullopt;
    dir = std::move(up);
  }
}

}  // namespace wake
