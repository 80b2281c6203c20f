// A local stand-in for the graph service as a program, for trying the whole road on one machine
// (scripts/setup.sh) and for black-box tests. It is a test service: it keeps what it is sent in
// memory, accepts any credential and answers only the routes a sync uses.
//
//   qv_graph_standin serve             prints its base URL, then serves until it is killed:
//                                      POST /api/v1/repos, POST /api/v1/ingest, GET
//                                      /api/v1/ingest/<job>, POST /oauth/revoke, GET /__summary
//                                      (what arrived) and GET /__revoked (tokens revoked, one a
//                                      line)
//   qv_graph_standin sign-in URL [REFRESH]
//                                      writes a sign-in for URL into $HOME/.quorvane, with the
//                                      refresh token REFRESH when given
//   qv_graph_standin pretty            standard input's JSON, indented and with long lists cut,
//                                      on standard output
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/ingest_service.hpp"
#include "support/repos_service.hpp"
#include "support/revoke_route.hpp"

namespace {

constexpr const char* DEMO_ORG = "org-standin";

// Chunks, deletes, and elements by label (nodes) and by relation (edges).
std::string summary(const std::vector<qv::Json>& chunks) {
  std::map<std::string, size_t> labels, rels;
  size_t deletes = 0;
  for (const auto& c : chunks) {
    if (c.contains("deletes") && c["deletes"].is_array()) deletes += c["deletes"].size();
    if (!c.contains("elements") || !c["elements"].is_array()) continue;
    for (const auto& e : c["elements"]) {
      if (e.value("kind", "") == "node") ++labels[e.value("label", "?")];
      else ++rels[e.value("rel", "?")];
    }
  }
  std::string out = "chunks: " + std::to_string(chunks.size()) + "\ndeletes: " + std::to_string(deletes) + "\n";
  out += "nodes by label:\n";
  for (const auto& [k, n] : labels) out += "  " + k + ": " + std::to_string(n) + "\n";
  out += "edges by relation:\n";
  for (const auto& [k, n] : rels) out += "  " + k + ": " + std::to_string(n) + "\n";
  return out;
}

int serve() {
  qvtest::IngestService svc;
  svc.service().handle("POST", "/api/v1/repos", [](const qvtest::Recorded& rec) {
    const qv::Json body = rec.json();
    std::string name = "unnamed";
    if (body.is_object() && body.contains("display_name") && body["display_name"].is_string())
      name = body["display_name"].get<std::string>();
    return qvtest::Reply::json(200, {{"org_id", DEMO_ORG}, {"repo_id", "standin-" + name}});
  });
  svc.service().handle("GET", "/__summary",
                       [&svc](const qvtest::Recorded&) { return qvtest::Reply::text(200, summary(svc.chunks())); });
  qvtest::RevokeRoute revoke(svc.service());
  svc.service().handle("GET", "/__revoked", [&revoke](const qvtest::Recorded&) {
    std::string out;
    for (const auto& t : revoke.tokens()) out += t + "\n";
    return qvtest::Reply::text(200, out);
  });
  std::printf("%s\n", svc.url().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

int sign_in(const std::string& url, const std::string& refresh) {
  qv::Json creds = {{"gateway_url", url},
                    {"auth_token", qvtest::make_jwt({{"sub", "standin-user"}, {"org_id", DEMO_ORG}})},
                    {"user_id", "standin-user"},
                    {"org_id", DEMO_ORG}};
  if (!refresh.empty()) creds["refresh_token"] = refresh;
  qvtest::write_sign_in(creds);
  return 0;
}

// Lists longer than a screenful keep their first items and say how many more there were.
void cut_long_lists(qv::Json& v) {
  constexpr size_t KEEP = 3;
  if (v.is_object()) {
    for (auto& [_, member] : v.items()) cut_long_lists(member);
  } else if (v.is_array()) {
    for (auto& item : v) cut_long_lists(item);
    if (v.size() > 2 * KEEP) {
      const size_t more = v.size() - KEEP;
      v.erase(v.begin() + KEEP, v.end());
      v.push_back("... " + std::to_string(more) + " more");
    }
  }
}

int pretty() {
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  auto doc = json::parse(text);
  if (!doc.ok()) {
    std::fputs(text.c_str(), stdout);
    return 1;
  }
  cut_long_lists(*doc);
  std::printf("%s\n", json::pretty(*doc).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 2) return serve();
  if (mode == "sign-in" && (argc == 3 || argc == 4)) return sign_in(argv[2], argc == 4 ? argv[3] : "");
  if (mode == "pretty" && argc == 2) return pretty();
  std::fprintf(stderr, "usage: %s serve | sign-in URL [REFRESH] | pretty\n", argv[0]);
  return 2;
}
