/*
 * Decides whether the editor extension this daemon runs from was replaced or uninstalled, and ends
 * the daemon accordingly. The executable's path yields an Arming, and a thread then polls the
 * editor's extensions.json and .obsolete through Guard. Unclear evidence leads to Wait, a
 * replacement or an install in another editor ends the process at once, and a plain uninstall must
 * be confirmed over several polls. The files read in the latest poll stay in the guard, so act can
 * log them before it stops the daemon's work and changes anything. Writes must be frozen before
 * state is purged, or another thread could put files back.
 */
#include "bin/quorvane-sync/integration/uninstall_guard.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bin/quorvane-sync/integration/purge.hpp"
#include "bin/quorvane-sync/integration/traces.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace uninstall_guard {

namespace fs = std::filesystem;

namespace {

void log(const std::string& line) {
  // Line and line break go out in one call, so output of other threads cannot land between them.
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The last normal component of a path text; none when the text ends in "..", is a root or empty.
std::optional<std::string> last_normal_name(std::string_view path) {
  std::optional<std::string_view> last;
  for (std::string_view part : text::split(path, '/')) {
    // Empty parts and "." are skipped, so "/a/b/" and "/a/b/." both give "b", while "/a/.." gives
    // none.
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

// One of the files a poll reads, as text and parsed, with what the log says about it.
struct Read {
  enum State { Unreadable, NotJson, Parsed } state = Unreadable;
  qv::Json doc;
  std::string why;  // the reader's or the parser's message
};

// Keeps "could not be read" apart from "read but not JSON", because the verdicts treat the two
// differently; `doc` is filled only in the Parsed state.
Read read_json(const fs::path& path) {
  Read r;
  auto text = files::read_file(path);
  if (!text.ok()) {
    r.why = text.error().chain().back();
    return r;
  }
  auto doc = json::parse(*text);
  if (!doc.ok()) {
    r.state = Read::NotJson;
    r.why = doc.error().message();
    return r;
  }
  r.state = Read::Parsed;
  r.doc = std::move(*doc);
  return r;
}

// For a parsed file the text ends after the colon and the caller completes it with its finding;
// the two failure texts are complete up to the caller's conclusion.
std::string describe(const fs::path& path, const Read& r) {
  const std::string head = "quorvane-sync: uninstall guard read " + path.string() + ": ";
  if (r.state == Read::Unreadable) return head + "unreadable (" + r.why + ")";
  if (r.state == Read::NotJson) return head + "not JSON (" + r.why + ")";
  return head;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "none" : out;
}

// Only a member with the boolean value true counts: {"x": true} marks x, while {"x": false}, {"x":
// 1} or a document that is no object marks nothing.
bool marked_obsolete(const qv::Json& obsolete, const std::string& name) {
  if (!obsolete.is_object()) return false;
  auto it = obsolete.find(name);
  return it != obsolete.end() && it->is_boolean() && it->get<bool>();
}

// _exit runs no destructors or exit handlers, which could clash with threads still running, but it
// does not flush stdio either, hence the flush of all streams first.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Stops the daemon's work and waits for every state file write in progress; from then on only
// this thread writes.
void quiesce(const Hooks& hooks) {
  if (hooks.stop_work) hooks.stop_work();
  files::freeze_writes();
}

}  // namespace

std::optional<std::string> entry_dir_name(const qv::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  if (auto loc = entry.find("location"); loc != entry.end() && loc->is_object()) {
    // A text in `location.path` settles the answer even when it yields no name; `relativeLocation`
    // is not consulted then.
    if (auto path = json::get_string(*loc, "path")) return last_normal_name(*path);
  }
  return json::get_string(entry, "relativeLocation");
}

// For /h/.vscode/extensions/quorvane.quorvane-1.2.0/bin/quorvane-sync the walk climbs until q is
// the extensions folder and p the folder just inside it, giving the name
// "quorvane.quorvane-1.2.0". The nearest "extensions" decides: if the name inside it does not
// match, no higher folder is tried.
std::optional<Arming> arming_for(const fs::path& exe) {
  if (exe.empty()) return std::nullopt;
  fs::path p = exe;
  for (;;) {
    const fs::path q = p.parent_path();
    // The parent of a root is the root itself, and a relative path runs out to an empty one;
    // either ends the loop.
    if (q.empty() || q == p) return std::nullopt;
    if (q.filename() == "extensions") {
      const std::string own = p.filename().string();
      if (own.empty() || own == "." || own == ".." || !utf8::valid(own) || !purge::ext_entry_matches(own)) return std::nullopt;
      return Arming{q, own};
    }
    p = q;
  }
}

Verdict own_verdict(const Arming& arming, Inputs& inputs) {
  const fs::path e_path = arming.extensions / "extensions.json";
  const fs::path o_path = arming.extensions / ".obsolete";

  const Read o = read_json(o_path);
  bool obsolete = false;
  // Text that does not parse is no evidence either way, so it must not count toward an uninstall.
  if (o.state == Read::NotJson) {
    inputs.push_back(describe(o_path, o) + ": cannot tell");
    return Verdict::Undecided;
  }
  if (o.state == Read::Parsed) {
    obsolete = marked_obsolete(o.doc, arming.own_name);
    inputs.push_back(describe(o_path, o) + (obsolete ? "marks " : "does not mark ") + arming.own_name + " obsolete");
  } else {
    // A missing .obsolete also arrives here as Unreadable, and the decision then rests on
    // extensions.json alone.
    inputs.push_back(describe(o_path, o) + ": nothing obsolete");
  }

  const Read e = read_json(e_path);
  // Without a readable list, only an .obsolete mark on the own folder is proof enough of an
  // uninstall.
  if (e.state == Read::Unreadable) {
    inputs.push_back(describe(e_path, e) + (obsolete ? ": gone" : ": cannot tell"));
    return obsolete ? Verdict::Gone : Verdict::Undecided;
  }
  if (e.state == Read::NotJson || !e.doc.is_array()) {
    inputs.push_back(describe(e_path, e) + (e.state == Read::Parsed ? "not an array: cannot tell" : ": cannot tell"));
    return Verdict::Undecided;
  }
  bool listed = false;
  std::vector<std::string> others;
  for (const auto& entry : e.doc) {
    auto name = entry_dir_name(entry);
    if (!name) continue;
    if (*name == arming.own_name) listed = true;
    else if (purge::ext_entry_matches(*name)) others.push_back(*name);
  }
  inputs.push_back(describe(e_path, e) + std::to_string(e.doc.size()) + " entries; " + arming.own_name +
                   (listed ? " listed" : " not listed") + "; other installs of the product: " + joined(others));
  // Being listed counts only without an obsolete mark. If 1.0.0 is the own copy and marked, a
  // listed 1.1.0 gives Superseded; with no other product entry the result is Gone.
  if (listed && !obsolete) return Verdict::Installed;
  return others.empty() ? Verdict::Gone : Verdict::Superseded;
}

Elsewhere other_editors(const Arming& arming, const std::vector<fs::path>& roots, Inputs& inputs) {
  // Symbolic links are resolved so that another root leading to the own extensions folder is
  // recognised and skipped; a path that cannot be resolved is compared as it stands.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  const fs::path own = resolved(arming.extensions);
  bool undetermined = false;
  for (const auto& root : roots) {
    const fs::path folder = root / "extensions";
    if (resolved(folder) == own) continue;
    const fs::path e_path = folder / "extensions.json";
    const Read e = read_json(e_path);
    // An editor that is not present has no extensions.json, so this case neither blocks the
    // decision nor adds a log line.
    if (e.state == Read::Unreadable) continue;
    if (e.state == Read::NotJson || !e.doc.is_array()) {
      inputs.push_back(describe(e_path, e) + (e.state == Read::Parsed ? "not an array: cannot tell" : ": cannot tell"));
      undetermined = true;
      continue;
    }
    const fs::path o_path = folder / ".obsolete";
    const Read o = read_json(o_path);
    if (o.state == Read::NotJson) {
      inputs.push_back(describe(o_path, o) + ": cannot tell");
      undetermined = true;
      continue;
    }
    for (const auto& entry : e.doc) {
      auto name = entry_dir_name(entry);
      if (name && purge::ext_entry_matches(*name) && !(o.state == Read::Parsed && marked_obsolete(o.doc, *name))) {
        inputs.push_back(describe(e_path, e) + "holds " + *name);
        // One live install settles the question, even if an earlier editor's files could not be
        // judged.
        return Elsewhere::Held;
      }
    }
    inputs.push_back(describe(e_path, e) + "holds no install of the product");
  }
  return undetermined ? Elsewhere::Undetermined : Elsewhere::NotHeld;
}

Guard::Guard(Arming arming) : arming_(std::move(arming)) {}

Decision Guard::poll() { return poll(purge::editor_roots()); }

// Confirmations must be consecutive, so Installed, Undecided and Undetermined all set the count
// back to zero. Superseded and HeldElsewhere need no confirmation, as neither leads to a purge.
Decision Guard::poll(const std::vector<fs::path>& roots) {
  inputs_.clear();
  switch (own_verdict(arming_, inputs_)) {
    case Verdict::Installed:
    case Verdict::Undecided:
      confirmations_ = 0;
      return Decision::Wait;
    case Verdict::Superseded:
      return Decision::Superseded;
    case Verdict::Gone:
      break;
  }
  switch (other_editors(arming_, roots, inputs_)) {
    case Elsewhere::Held:
      return Decision::HeldElsewhere;
    case Elsewhere::Undetermined:
      confirmations_ = 0;
      return Decision::Wait;
    case Elsewhere::NotHeld:
      break;
  }
  // With three confirming polls, the first two Gone results raise the count to 1 and 2 and wait;
  // the third finds 2 + 1 < 3 false and acts.
  if (confirmations_ + 1 < CONFIRMING_POLLS) {
    ++confirmations_;
    return Decision::Wait;
  }
  return Decision::Act;
}

void act(const Guard& guard, Decision decision, const Hooks& hooks) {
  if (decision == Decision::Wait) return;
  const std::string& own = guard.arming().own_name;
  for (const auto& line : guard.inputs()) log(line);
  quiesce(hooks);
  // A replaced exit hook may return, so each branch below returns right after calling it instead
  // of running into the next one.
  auto exit = [&](int status) {
    if (hooks.exit) hooks.exit(status);
    else end_process(status);
  };

  if (decision == Decision::Superseded) {
    log("quorvane-sync: " + own + " superseded by a newer install - exiting so it can take over");
    return exit(0);
  }
  if (decision == Decision::HeldElsewhere) {
    log("quorvane-sync: " + own + " uninstalled, but another editor still has Quorvane installed - exiting without purge");
    return exit(0);
  }
  // The command-line client shares the sign-in and state, so finding one rules out the purge; only
  // agent entries that point into the extension's folder are redirected to its command.
  const auto cli = hooks.find_cli ? hooks.find_cli() : purge::installed_npm_cli();
  if (cli) {
    const auto names = purge::repoint_mcp_entries(guard.arming().own_folder(), cli->command);
    log("quorvane-sync: " + own + " uninstalled, but the Quorvane CLI is installed (" + cli->package_dir.string() +
        ") - keeping its sign-in and state; agents re-pointed to it: " + (names.empty() ? "none needed" : joined(names)));
    return exit(0);
  }
  log("quorvane-sync: extension uninstalled (confirmed over " + std::to_string(CONFIRMING_POLLS) +
      " polls, no other editor holds an install) - purging all Quorvane state");
  log(hooks.purge ? hooks.purge() : purge::purge_all().render());
  return exit(0);
}

std::chrono::milliseconds poll_interval() {
  if (auto v = env::get(POLL_INTERVAL_ENV)) {
    // Accepts 1 to 3599999 ms; a full hour or more falls back to the default, as does text that is
    // no number.
    if (auto ms = text::parse_u64(*v); ms && *ms > 0 && *ms < 3'600'000) return std::chrono::milliseconds(*ms);
  }
  return POLL_INTERVAL;
}

std::jthread spawn_if_extension_install(std::function<void()> stop_work) {
  std::error_code ec;
  // Read once at the start, since the link's text changes when the executable is deleted, which is
  // just what an uninstall may do.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto arming = arming_for(exe);
  if (!arming) return {};
  log("quorvane-sync: uninstall guard armed (watching " + arming->extensions.string() + " for " + arming->own_name + ")");
  Hooks hooks;
  hooks.stop_work = std::move(stop_work);
  const auto interval = poll_interval();
  try {
    // The thread owns its copies of guard and hooks, and the lambda is mutable because poll
    // updates the guard's count. No exit hook is set here, so act does not return once a decision
    // is carried out.
    return std::jthread([guard = Guard(*arming), hooks, interval](std::stop_token stop) mutable {
      while (!qv::stopped_within(stop, interval)) {
        if (auto d = guard.poll(); d != Decision::Wait) act(guard, d, hooks);
      }
    });
  } catch (const std::system_error& e) {
    log(std::string("quorvane-sync: uninstall guard not started: ") + e.what());
  }
  return {};
}

}  // namespace uninstall_guard
