/*
 * Takes a command line to its exit status. main prints what the parser answered itself (help,
 * version, refusals) and hands a parsed command to run. There mcp-stdio gives the process to the
 * bridge, which may start without a credential, while the other commands need a complete sign-in
 * and then go through one fixed sequence: build the tool call, open a session, post the call,
 * extract its text, print it. Failures travel up as results and are written once, in main, so
 * standard output holds an answer only when the whole sequence succeeded.
 */
#include "bin/quorvane-cli/driver.hpp"

#include <cstdio>

#include "bin/quorvane-cli/bridge.hpp"
#include "bin/quorvane-cli/creds.hpp"
#include "bin/quorvane-cli/mcp.hpp"
#include "bin/quorvane-cli/tools.hpp"
#include "identity/repo_key.hpp"
#include "net/proxy.hpp"
#include "util/env.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace driver {

namespace {

void write_out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// --api-url (an empty value included), else QUORVANE_API_URL, else none.
std::optional<std::string> gateway_override(const cli::Cli& cli) {
  // Presence decides, not content: an empty --api-url still keeps the environment variable from
  // being consulted.
  if (cli.api_url) return cli.api_url;
  return env::get("QUORVANE_API_URL");
}

struct SignIn {
  std::string gateway;
  std::string credential;
};

// The sign-in that every command but mcp-stdio needs, with the driver's own messages.
qv::Result<SignIn> strict_sign_in(const cli::Cli& cli) {
  // The path is kept as text because each failure below names the file the user has to look at.
  const std::string path = repo_key::credentials_path().string();
  auto text = safe_read::regular(path, creds::FILE_LIMIT);
  // Bad encoding is turned into a read failure here, so that it gets the same "no connection
  // found" advice as a missing file.
  if (text && !utf8::valid(*text)) text = qv::fail("stream did not contain valid UTF-8");
  if (!text)
    return std::move(text).error().context(
        "no Quorvane connection found at " + path +
        " — sign in via the Quorvane extension first (this CLI reuses that connection; it does not sign in on its own)");
  auto record = creds::parse(*text);
  if (!record) return std::move(record).error().context(path + " is not valid JSON");
  // Empty texts count as missing, so an empty api_key lets the token through instead of being sent
  // as the credential.
  const auto api_key = text::nonempty(record->api_key);
  const auto token = text::nonempty(record->auth_token);
  if (!api_key && !token)
    return qv::fail(path +
                    " has no API key — sign in via the Quorvane extension (or, if you signed in before this feature "
                    "existed, sign out and back in once to mint one).");
  // The override replaces only the gateway; the credential still comes from the record, which is
  // why the two are compared next.
  SignIn s{gateway_override(cli).value_or(record->gateway_url), api_key ? *api_key : *token};
  // The credential was issued for the sign-in's service: another origin never sees it.
  const auto want = origin_of(record->gateway_url);
  const auto got = origin_of(s.gateway);
  // Equal texts pass even when neither parses as a URL; otherwise both origins must exist and
  // match. An https record without a port and an override that adds :443 and another path both
  // come to port 443 and pass; a different host, scheme or port fails.
  if (!creds::same_gateway(s.gateway, record->gateway_url) && (!want || !got || *want != *got))
    return qv::fail("the gateway " + s.gateway + " is not the service this machine is signed in to (" +
                    record->gateway_url + "), so the credential in " + path +
                    " is not sent to it: drop --api-url / QUORVANE_API_URL, or sign in to that service");
  return s;
}

// Which gateway and initial credential the bridge starts with; only a missing gateway needs the
// strict read.
qv::Result<SignIn> bridge_sign_in(const cli::Cli& cli) {
  auto override = gateway_override(cli);
  std::optional<std::string> gateway = override;
  if (!gateway) {
    // Problems with the file are silent here; the strict read below turns them into a message if
    // no gateway was found at all.
    if (auto record = creds::load_optional()) gateway = record->gateway_url;
  }
  if (!gateway) return strict_sign_in(cli);
  // An empty credential is a valid start for the bridge, not a failure, unlike in strict_sign_in.
  SignIn s{*gateway, ""};
  // The file is read again, and its credential is used only if it names the chosen gateway,
  // trailing slashes aside. With an override to another gateway the credential stays empty.
  if (auto record = creds::load_optional(); record && creds::same_gateway(record->gateway_url, *gateway)) {
    if (auto k = text::nonempty(record->api_key)) s.credential = *k;
    else if (auto t = text::nonempty(record->auth_token)) s.credential = *t;
  }
  return s;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  auto t = net::url_target(url);
  if (!t) return std::nullopt;
  // The port is written out even when the URL left it to the default, so both spellings of one
  // service compare equal as text.
  return t->scheme + "://" + net::normalize_host(t->host) + ":" + std::to_string(t->port);
}

qv::Result<std::string> result_text(const qv::Json& reply) {
  // The presence of "error" decides before "result" is looked at, so a reply that has both is a
  // failure.
  if (reply.is_object() && reply.contains("error"))
    return qv::fail(json::get_string(reply["error"], "message").value_or("unknown error"));
  if (!reply.is_object() || !reply.contains("result")) return qv::fail("malformed response: no result field");
  const qv::Json& result = reply["result"];
  // Stays absent when the content is missing, empty or starts with an item that has no text; the
  // failure and success paths below each give that case their own default.
  std::optional<std::string> first;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array() && !content->empty())
      first = json::get_string(content->front(), "text");
  }
  // Only the JSON value true marks a failed call; a missing member compares as null, and the text
  // "true" does not count. The tool's own words then become the error.
  if (result.is_object() && result.value("isError", qv::Json()) == qv::Json(true))
    return qv::fail(first.value_or("tool call failed"));
  return first.value_or("");
}

std::string rendered(const std::string& result, bool as_json) {
  if (!as_json) return result + "\n";
  // A result that happens to be JSON is printed as that value: the text 12 becomes the number 12,
  // while the text done becomes an object whose "text" is "done".
  auto parsed = json::parse(result);
  const qv::Json value = parsed ? std::move(parsed).value() : qv::Json{{"text", result}};
  return json::pretty(value) + "\n";
}

qv::Result<void> run(const cli::Cli& cli) {
  if (std::holds_alternative<cli::McpStdio>(cli.command)) {
    SignIn s = QV_TRY(bridge_sign_in(cli));
    return bridge::run(s.gateway, s.credential);
  }
  SignIn s = QV_TRY(strict_sign_in(cli));
  // Arguments are settled before the client exists, so a bad payload fails without a request to
  // the gateway.
  tools::ToolCall call = QV_TRY(tools::tool_call_for(cli.command));
  McpClient client = QV_TRY(McpClient::with_scope(s.gateway, s.credential, ScopeContext::detect()));
  // Must come before the call: it stores the session id that post attaches when its second
  // argument is true.
  QV_TRY(client.initialize());
  // Id 1 was used by the initialize request of the same session.
  const qv::Json request = {{"id", 2},
                            {"jsonrpc", "2.0"},
                            {"method", "tools/call"},
                            {"params", {{"arguments", std::move(call.arguments)}, {"name", call.name}}}};
  // Error statuses become failures here, so the JSON parse below sees only bodies of lower
  // statuses.
  net::Response resp = QV_TRY(mcp::unwrap_response(QV_TRY(client.post(request, true))));
  qv::Json reply = QV_TRY_CTX(json::parse_bounded(resp.body), "invalid JSON from /mcp");
  const std::string text = QV_TRY(result_text(reply));
  write_out(stdout, rendered(text, cli.json));
  return {};
}

int main(const std::vector<std::string>& argv) {
  cli::ParseOutcome parsed = cli::parse(argv);
  // No command means that the parser has already settled the outcome, with the text for both
  // streams and the status.
  if (!parsed.cli) {
    write_out(stdout, parsed.out);
    write_out(stderr, parsed.err);
    return parsed.status;
  }
  auto done = run(*parsed.cli);
  if (done) return 0;
  write_out(stderr, std::string(cli::PROGRAM) + ": " + done.error().to_string() + "\n");
  return 1;
}

}  // namespace driver
