// Redaction of what local agents show the web: every credential-shaped input is built at run time
// from a prefix and filler, so no literal in this file looks like a real secret.
#include "bin/quorvane-sync/remote/redact.hpp"

#include <gtest/gtest.h>

namespace {

using remote::transcripts::redact_text;
using remote::transcripts::redact_value;

std::string fill(size_t n, char c = 'a') { return std::string(n, c); }
std::string mixed(size_t n) {
  static constexpr std::string_view ALPHABET = "aZ3_x-Q9kT";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(ALPHABET[i % ALPHABET.size()]);
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, TokenShapesAndBoundaries) {
  const std::string ghp = "ghp_";
  const std::string ant = "sk-ant-";
  const std::string generic = "sk-";
  const std::string bearer = "Bearer ";
  const Case cases[] = {
      {"empty", "", ""},
      {"github classic one short stays", ghp + fill(19), ghp + fill(19)},
      {"github classic at length", ghp + fill(20), "[redacted]"},
      {"run replaced whole however long", ghp + mixed(90), "[redacted]"},
      {"vendor row wins over generic", ant + fill(20), "[redacted]"},
      {"short vendor body is not taken by the generic row", ant + fill(19), ant + fill(19)},
      {"generic row needs 32", generic + fill(31) + " " + generic + fill(32),
       generic + fill(31) + " [redacted]"},
      {"project key", "sk-proj-" + fill(20), "[redacted]"},
      {"service key", "qv_ak_" + fill(16), "[redacted]"},
      {"fine-grained", "github_pat_" + fill(20), "[redacted]"},
      {"slack bot and user", "xoxb-" + fill(16) + "," + "xoxp-" + fill(15),
       "[redacted],xoxp-" + fill(15)},
      {"aws access key id", "id=AKIA" + fill(16, 'Q'), "id=[redacted]"},
      {"oauth token", "gho_" + fill(20), "[redacted]"},
      {"full stop after a credential stays", "use " + ghp + fill(20) + ".", "use [redacted]."},
      {"quote, colon, equals and slash before", "\"" + ghp + fill(20) + "\" :" + ghp + fill(20) +
                                                     " =" + ghp + fill(20) + " /" + ghp + fill(20),
       "\"[redacted]\" :[redacted] =[redacted] /[redacted]"},
      // A credential glued to a word is still a credential: an escaped "\n" or an env prefix.
      {"after a literal backslash-n", "line\\n" + ghp + fill(20), "line\\n[redacted]"},
      {"after an env prefix", "KEY_" + ghp + fill(20), "KEY_[redacted]"},
      {"after a digit and a hyphen", "9" + ghp + fill(20) + " -" + ghp + fill(20),
       "9[redacted] -[redacted]"},
      {"bearer 15 stays", bearer + fill(15), bearer + fill(15)},
      {"bearer 16", bearer + fill(16), "Bearer [redacted]"},
      {"bearer jwt whole", bearer + fill(10) + "." + fill(10) + "." + fill(10) + " next",
       "Bearer [redacted] next"},
      {"bearer base64", bearer + fill(12) + "+/" + fill(6) + "==\"", "Bearer [redacted]\""},
      {"bearer in any case keeps its word", "bearer " + fill(16) + " BEARER " + fill(16),
       "bearer [redacted] BEARER [redacted]"},
      {"non-ascii around stays byte for byte", "é" + ghp + fill(20) + "ü→", "é[redacted]ü→"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_text(c.input), c.expected);
  }
}

TEST(Redact, PrivateKeyBlocks) {
  const std::string begin = "-----BEGIN ";
  const std::string end = "-----END ";
  auto block = [&](const std::string& label) {
    return begin + label + "-----\n" + mixed(64) + "\n" + mixed(20) + "\n" + end + label + "-----";
  };
  const Case cases[] = {
      {"rsa between sentences, line feed after stays",
       "before\n" + block("RSA PRIVATE KEY") + "\nafter", "before\n[redacted private key]\nafter"},
      {"openssh", block("OPENSSH PRIVATE KEY"), "[redacted private key]"},
      {"pgp armour", "x " + block("PGP PRIVATE KEY BLOCK") + " y", "x [redacted private key] y"},
      {"certificate stays, key after it found",
       block("CERTIFICATE") + "\n" + block("PRIVATE KEY"),
       block("CERTIFICATE") + "\n[redacted private key]"},
      {"public key stays", block("PUBLIC KEY"), block("PUBLIC KEY")},
      {"no end marker runs to the end", "a " + begin + "EC PRIVATE KEY-----\n" + mixed(40),
       "a [redacted private key]"},
      {"two blocks", block("PRIVATE KEY") + " and " + block("ENCRYPTED PRIVATE KEY"),
       "[redacted private key] and [redacted private key]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_text(c.input), c.expected);
  }
}

TEST(Redact, ValuesKeepShapeAndKeys) {
  const std::string token = "ghp_" + fill(24);
  qv::Json in = {{token, token}, {"n", 12}, {"t", true}, {"z", nullptr},
                 {"list", {"plain", token, 1.5}}, {"nested", {{"k", "Bearer " + fill(20)}}}};
  qv::Json out = redact_value(in);
  EXPECT_EQ(out[token], "[redacted]");
  EXPECT_EQ(out["n"], 12);
  EXPECT_EQ(out["t"], true);
  EXPECT_TRUE(out["z"].is_null());
  EXPECT_EQ(out["list"], (qv::Json{"plain", "[redacted]", 1.5}));
  EXPECT_EQ(out["nested"]["k"], "Bearer [redacted]");
  EXPECT_EQ(in["list"][1], token) << "the input is not changed";
  for (const qv::Json& scalar : {qv::Json(""), qv::Json(7), qv::Json(false), qv::Json(nullptr)}) {
    EXPECT_EQ(redact_value(scalar), scalar);
  }
}

TEST(Redact, MachineSecretsOfTheCredentialsFileAreReplacedWherever) {
  // Sign-in tokens have no published shape: their exact values are what gives them away.
  const std::string access = "at." + mixed(30);
  const std::string refresh = mixed(12) + "/rt";
  const std::string workspace_key = "wk-" + mixed(20);
  qv::Json creds = {{"auth_token", access},      {"refresh_token", refresh},
                    {"api_key", "short"},        {"api_keys", {{"ws1", workspace_key}, {"ws2", 5}}},
                    {"gateway_url", "https://x"}};
  auto known = remote::transcripts::secrets_of_credentials(creds);
  EXPECT_EQ(known.size(), 4u);
  std::string text = "curl -H 'x: " + access + "' ?r=" + refresh + "&k=" + workspace_key + " short";
  EXPECT_EQ(redact_text(text, known), "curl -H 'x: [redacted]' ?r=[redacted]&k=[redacted] short");
  EXPECT_TRUE(remote::transcripts::secrets_of_credentials(qv::Json::array()).empty());
}

TEST(Redact, LongTextsOfManyHitsAreRedactedInOnePass) {
  // A title or a tool input can be megabytes long; a text made of nothing but hits must not cost
  // a move of the rest of the text per hit.
  const std::string block = "-----BEGIN A PRIVATE KEY-----\n-----END -----";
  const std::string secret = "at." + mixed(30);
  std::string text, expected;
  for (size_t i = 0; text.size() < (size_t{8} << 20); ++i) {
    text += (i % 2 ? block : secret) + ",";
    expected += std::string(i % 2 ? "[redacted private key]" : "[redacted]") + ",";
  }
  EXPECT_EQ(redact_text(text, {secret}), expected);
}

}  // namespace
