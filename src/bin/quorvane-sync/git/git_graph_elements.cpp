/*
 * Turns raw git records into graph nodes for commits, file changes, branches, tags and authors,
 * and hands them one by one to a sink. Nodes refer to each other by ids computed from the same few
 * functions, so a reference needs no lookup and may name a node that was sent in an earlier run. A
 * walk streams each commit followed by its file changes, then sends the authors, whose totals are
 * known only at the end, and last the refs. An error from the sink ends the extraction, and a
 * range that git refuses before the first commit is replaced by a walk of the whole history.
 */
#include "bin/quorvane-sync/git/git_graph_elements.hpp"

#include <cstdio>

#include "util/chars.hpp"
#include "util/text.hpp"

namespace git_graph {

namespace fs = std::filesystem;

namespace {

std::string join(std::string_view r, std::string_view kind, std::string_view rest) {
  std::string s;
  s.reserve(r.size() + kind.size() + rest.size());
  s.append(r).append(kind).append(rest);
  return s;
}

model::Element finish_node(const Context& cx, const char* label, std::string id, model::Props p) {
  // Without a project the property is left out entirely rather than sent as an empty string.
  if (!cx.project_id.empty()) p["project_id"] = cx.project_id;
  return model::node(label, std::move(id), std::move(p));
}

// `substr` cuts at the end of a shorter string, so a name shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The ids are the references between nodes, so changing a format here breaks the links to nodes
// already stored. With r "r1", commit "ab12" and path "src/a.c" a change becomes
// "r1:change:ab12:src/a.c"; only the repository puts its kind in front, as "repo:r1".
std::string repository_id(std::string_view r) { return join("repo:", r, ""); }
std::string commit_id(std::string_view r, std::string_view sha) { return join(r, ":commit:", sha); }
std::string change_id(std::string_view r, std::string_view sha, std::string_view path) {
  return join(r, ":change:", join(sha, ":", path));
}
std::string author_id(std::string_view r, std::string_view key) { return join(r, ":author:", key); }
std::string branch_id(std::string_view r, std::string_view name) { return join(r, ":branch:", name); }
std::string tag_id(std::string_view r, std::string_view name) { return join(r, ":tag:", name); }
// Emails that differ only in letter case or surrounding whitespace give one key. Both the commit's
// author reference and the author table go through it; an id built from the raw email would point
// to no author node.
std::string author_key(std::string_view email) { return chars::lower(text::trim_unicode(email)); }

model::Element commit_node(const Context& cx, const RawCommit& c) {
  // The parent ids keep the order of the parents and may name commits outside the walked range. A
  // root commit gets an empty array.
  qv::Json parent_ids = qv::Json::array();
  for (const auto& p : c.parents) parent_ids.push_back(commit_id(cx.r, p));
  // Subject and body are joined by a blank line; a commit without a body gets no trailing
  // newlines.
  std::string message = c.body.empty() ? c.subject : c.subject + "\n\n" + c.body;
  return finish_node(cx, GIT_COMMIT, commit_id(cx.r, c.sha),
                     model::props({
                         {"sha", c.sha},
                         {"short_sha", c.short_sha},
                         {"subject", c.subject},
                         {"message", std::move(message)},
                         {"author_name", c.author_name},
                         {"author_email", c.author_email},
                         {"author_date", c.author_date},
                         {"committer_name", c.committer_name},
                         {"committer_email", c.committer_email},
                         {"commit_date", c.commit_date},
                         {"is_merge", c.parents.size() > 1},
                         {"parent_shas", c.parents},
                         {"parent_commit_ids", std::move(parent_ids)},
                         {"repository_id", repository_id(cx.r)},
                         {"gitauthor_id", author_id(cx.r, author_key(c.author_email))},
                     }));
}

model::Element change_node(const Context& cx, const std::string& sha, const RawChange& ch, const LineCount* count) {
  // Stands in when there is no line count for the change, so that the properties are present all
  // the same. It must live as long as the reference bound to it below.
  LineCount none;
  const LineCount& n = count ? *count : none;
  return finish_node(cx, GIT_FILE_CHANGE, change_id(cx.r, sha, ch.path),
                     model::props({
                         {"sha", sha},
                         {"path", ch.path},
                         {"old_path", ch.old_path ? qv::Json(*ch.old_path) : qv::Json()},
                         {"status", ch.status.empty() ? std::string("M") : ch.status},
                         {"additions", n.additions},
                         {"deletions", n.deletions},
                         {"is_binary", n.is_binary},
                         {"gitcommit_id", commit_id(cx.r, sha)},
                         {"codefile_id", model::file_pk(cx.r, ch.path)},
                         {"repository_id", repository_id(cx.r)},
                     }));
}

// Local and remote-tracking branches share this node type and id format; `is_remote` tells them
// apart. An empty upstream is sent as null.
model::Element branch_node(const Context& cx, const std::string& repo_node_id, const std::string& name,
                           const std::string& tip, bool is_remote, bool is_current, const std::string& upstream) {
  return finish_node(cx, GIT_BRANCH, branch_id(cx.r, name),
                     model::props({
                         {"name", name},
                         {"is_remote", is_remote},
                         {"is_current", is_current},
                         {"upstream", upstream.empty() ? qv::Json() : qv::Json(upstream)},
                         {"tip_sha", tip},
                         {"gitcommit_id", commit_id(cx.r, tip)},
                         {"repository_id", repo_node_id},
                     }));
}

// Adds one commit to its author's totals. The name and email spelling of the first commit met are
// kept, even when later ones under the same key are written differently.
void Authors::add(const std::string& name, const std::string& email, const std::string& date) {
  auto [it, fresh] = by_key_.try_emplace(author_key(email));
  Agg& a = it->second;
  if (fresh) {
    a.name = name;
    a.email = email;
    a.first_commit_date = date;
    a.last_commit_date = date;
  }
  ++a.commit_count;
  // An empty date never becomes the first date, and it cannot exceed the last one either. An
  // author whose first commit met had no date gets both from the next dated commit. Days 03, 01
  // and 07 in that order end as first 01 and last 07.
  if (!date.empty() && (a.first_commit_date.empty() || a.first_commit_date > date)) a.first_commit_date = date;
  if (date > a.last_commit_date) a.last_commit_date = date;
}

std::vector<model::Element> Authors::nodes(const Context& cx) const {
  std::vector<model::Element> out;
  out.reserve(by_key_.size());
  for (const auto& [key, a] : by_key_) {
    // The map key, not the stored email, makes the id, so it equals the reference that the commit
    // nodes carry.
    out.push_back(finish_node(cx, GIT_AUTHOR, author_id(cx.r, key),
                              model::props({
                                  {"email", a.email},
                                  {"name", a.name},
                                  {"commit_count", a.commit_count},
                                  {"first_commit_date", a.first_commit_date},
                                  {"last_commit_date", a.last_commit_date},
                                  {"repository_id", repository_id(cx.r)},
                              })));
  }
  return out;
}

// Sorts the refs by their prefix; one that is neither a branch, a remote branch nor a tag, such as
// "refs/stash", yields no node.
std::vector<model::Element> ref_nodes(const Context& cx, const std::vector<RawRef>& refs) {
  std::vector<model::Element> out;
  const std::string repo_node = repository_id(cx.r);
  for (const auto& ref : refs) {
    std::string_view name = ref.refname;
    if (starts_with(name, "refs/heads/")) {
      // The number cut off is the length of the prefix tested above it, here 11 for "refs/heads/",
      // so "refs/heads/feature/x" becomes "feature/x". Prefix and number must change together.
      out.push_back(branch_node(cx, repo_node, std::string(name.substr(11)), ref.objectname, false, ref.is_head,
                                ref.upstream));
    } else if (starts_with(name, "refs/remotes/")) {
      // The name of the remote stays in the branch name: "refs/remotes/origin/main" becomes
      // "origin/main". A remote branch is never marked as current.
      out.push_back(branch_node(cx, repo_node, std::string(name.substr(13)), ref.objectname, true, false,
                                ref.upstream));
    } else if (starts_with(name, "refs/tags/")) {
      // An annotated tag's own object is not the commit, so the peeled id is preferred. A
      // lightweight tag has none and already names its target.
      const std::string& target = ref.peeled.empty() ? ref.objectname : ref.peeled;
      out.push_back(finish_node(cx, GIT_TAG, tag_id(cx.r, name.substr(10)),
                                model::props({
                                    {"name", std::string(name.substr(10))},
                                    {"target_sha", target},
                                    {"gitcommit_id", commit_id(cx.r, target)},
                                    {"repository_id", repo_node},
                                })));
    }
  }
  return out;
}

qv::Result<Walk> extract_git_graph(const fs::path& repo, const Context& cx, const Range& range,
                                   const std::vector<RawRef>& refs, const ElementSink& sink) {
  const bool whole = range.all;
  Authors authors;
  // A walk of the whole history meets every author already: no second walk for them.
  auto visit = [&](RawCommit&& c, std::vector<RawChange>&& changes, std::vector<LineCount>&& counts) -> qv::Result<void> {
    if (whole) authors.add(c.author_name, c.author_email, c.author_date);
    QV_TRY(sink(commit_node(cx, c)));
    for (size_t i = 0; i < changes.size(); ++i) {
      // Changes and line counts are paired by position. With three changes and two counts, the
      // third change goes out with the default count.
      QV_TRY(sink(change_node(cx, c.sha, changes[i], i < counts.size() ? &counts[i] : nullptr)));
    }
    return {};
  };

  Walk walk;
  // Separates an error of the sink from one of git: `visit` fails only when the sink does, and
  // such a failure must not start a second walk.
  bool sink_failed = false;
  auto guarded = [&](RawCommit&& c, std::vector<RawChange>&& ch, std::vector<LineCount>&& ct) -> qv::Result<void> {
    auto r = visit(std::move(c), std::move(ch), std::move(ct));
    sink_failed = !r.ok();
    return r;
  };
  auto walked = walk_commits(repo, range, guarded, walk.commits);
  // All four conditions matter: git itself failed, the walk was limited to a range, and no commit
  // had been counted. A failure after some commits is returned as an error instead, and a whole
  // walk cannot fall back again, which limits the recursion to one level.
  if (!walked.ok() && !sink_failed && !whole && walk.commits == 0) {
    // git refuses a range whose excluded tips it no longer has; nothing was handed out yet, so
    // the whole history can be walked instead. Sending commits again is harmless, skipping
    // them for good is not.
    std::fprintf(stderr,
                 "quorvane-sync: %s: the history synced last no longer matches the repository (%s); "
                 "walking the whole history\n",
                 repo.string().c_str(), walked.error().message().c_str());
    auto again = extract_git_graph(repo, cx, Range::whole(), refs, sink);
    if (!again.ok()) return std::move(again).error().context("walk the whole history");
    // Tells the caller that the result covers the whole history and not the range it asked for.
    again->fell_back = true;
    return again;
  }
  if (!walked.ok()) return std::move(walked).error();

  if (!whole) {
    // The walked range shows only part of an author's commits, and totals built from it would
    // replace the full ones with smaller numbers. The separate walk takes no range and fills the
    // table from the repository's history.
    QV_TRY(walk_authors(repo, [&](RawAuthor&& a) { authors.add(a.name, a.email, a.date); }));
  }
  // Authors follow the commits because in a whole walk the table is complete only now. What the
  // sink has already received is not taken back if one of these calls fails.
  for (auto& e : authors.nodes(cx)) QV_TRY(sink(std::move(e)));
  for (auto& e : ref_nodes(cx, refs)) QV_TRY(sink(std::move(e)));
  return walk;
}

// Collects the streamed elements in memory, in the order they were sent. The walk's own result is
// dropped, so a caller that must know about a fallback needs the sink form; on an error the
// collected elements are discarded.
qv::Result<std::vector<model::Element>> extract_git_graph(const fs::path& repo, const Context& cx,
                                                          const Range& range,
                                                          const std::vector<RawRef>& refs) {
  std::vector<model::Element> out;
  QV_TRY(extract_git_graph(repo, cx, range, refs, [&](model::Element&& e) -> qv::Result<void> {
    out.push_back(std::move(e));
    return {};
  }));
  return out;
}

}  // namespace git_graph
