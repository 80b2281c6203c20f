#include "bin/quorvane-sync/daemon/recommendations.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/recommend/recommend.hpp"
#include "util/utf8.hpp"

namespace sync_daemon {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> repo_filter(std::string_view target) {
  constexpr std::string_view KEY = "?repo=";
  size_t at = target.find(KEY);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view raw = target.substr(at + KEY.size());
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (bytes.empty()) return std::nullopt;
  return utf8::lossy(bytes);
}

qv::Json recommendations_json(StateMap& state, std::string_view target) {
  const std::optional<std::string> filter = repo_filter(target);
  std::vector<std::string> repos;
  {
    auto locked = state.lock();
    for (const auto& [key, entry] : locked.records()) repos.push_back(entry.path);
  }

  // Merged over every scanned repository: each distinct reason once, in the order first met.
  std::map<std::string, recommend::Recommendation> merged;
  for (const auto& repo : repos) {
    if (filter && utf8::lossy(repo) != *filter) continue;
    for (auto& r : recommend::scan(repo, gitstate::remote_url(repo))) {
      auto [it, fresh] = merged.try_emplace(r.slug);
      recommend::Recommendation& m = it->second;
      if (fresh) {
        m.slug = r.slug;
        m.host = r.host;
      } else if (!m.host) {
        m.host = r.host;
      }
      for (auto& reason : r.reasons) {
        if (std::find(m.reasons.begin(), m.reasons.end(), reason) != m.reasons.end()) continue;
        m.reasons.push_back(std::move(reason));
        ++m.weight;
      }
    }
  }

  // What this machine already syncs: the path part of each registered repository's origin.
  std::set<std::string> registered;
  for (const auto& repo : config::registered_repos()) {
    auto origin = gitstate::remote_url(repo);
    if (!origin) continue;
    size_t slash = origin->find('/');
    if (slash != std::string::npos) registered.insert(origin->substr(slash + 1));
  }

  std::vector<recommend::Recommendation> list;
  for (auto& [slug, r] : merged)
    if (!registered.count(slug)) list.push_back(std::move(r));
  recommend::sort(list);

  qv::Json out = qv::Json::array();
  for (const auto& r : list) {
    qv::Json e = {{"reasons", r.reasons}, {"slug", r.slug}, {"weight", r.weight}};
    if (r.host) e["host"] = *r.host;
    out.push_back(std::move(e));
  }
  return {{"ok", true}, {"recommendations", std::move(out)}};
}

}  // namespace sync_daemon
