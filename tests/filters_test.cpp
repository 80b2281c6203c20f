#include "filters/filters.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  bool expected;
};

template <size_t N>
void expect_names(const NameCase (&cases)[N], bool (*filter)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter(c.name), c.expected);
  }
}

TEST(Filters, SecretLookingNames) {
  const NameCase cases[] = {
      {".env", true}, {".env.local", true}, {"prod.env", true}, {".ENV", true},
      {".env.example", false}, {".env.sample", false}, {".env.template", false}, {".env.dist", false},
      {"id_rsa", true}, {"id_rsa.pub", true}, {"ID_ED25519", true}, {"id_ecdsa_work", true},
      {"server.KEY", true}, {"keynote.key", true}, {"cert.pem", true}, {"store.keystore", true},
      {"vault.kdbx", true}, {"release.asc", true},
      {".netrc", true}, {".npmrc", true}, {".pgpass", true}, {"credentials", true},
      {"secrets.yaml", true}, {"client_secret.json", true}, {"gcp-service-account.json", true},
      {"Credentials.ini", true}, {"my_secret", true}, {"serviceaccount.", true},
      {"app_secret.properties", true}, {"credentials.json.template", false},
      // A secret word only counts in the stem, and only for configuration-like files.
      {"secret.go", false}, {"secrets_test.py", false}, {".secret", false}, {"config.json", false},
      {"config.secret.json", false}, {"readme.md", false}, {"keyboard.c", false},
      {"environment.ts", false},
  };
  expect_names(cases, filters::is_secret_file);
}

TEST(Filters, MachineOutput) {
  const NameCase cases[] = {
      {"yarn.lock", true}, {"foo.lock", true}, {".lock", true}, {"bundle.js.map", true},
      {"go.sum", true}, {"package-lock.json", true}, {"Cargo.lock", true}, {"Gemfile.lock", true},
      {"pnpm-lock.yaml", true}, {"bun.lockb", true}, {"npm-shrinkwrap.json", true},
      {"go.mod", false}, {"package.json", false}, {"lockfile.rs", false}, {"map.py", false},
      {"bun.lockb.bak", false},
  };
  expect_names(cases, filters::is_machine_output);
}

TEST(Filters, MediaAndBinary) {
  const NameCase cases[] = {
      {"logo.svg", true}, {"photo.PNG", true}, {"archive.tar.gz", true}, {"lib.so", true},
      {"x.a", true}, {"font.woff2", true}, {"db.sqlite", true}, {"clip.3gp", true},
      {"talk.key", true}, {".png", true},
      {"png", false}, {"main.c", false}, {"notes.txt", false}, {"lib.so.1", false},
      {"db.sqlite3", false}, {"trailing.", false},
  };
  expect_names(cases, filters::is_media_or_binary);
}

TEST(Filters, SkippedDirsAreExactAndCaseSensitive) {
  for (const char* d : {"out", "dist", "venv", ".venv", "build", "target", "vendor", "coverage",
                        "__pycache__", "node_modules", "bower_components"}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(filters::is_skipped_dir(d));
  }
  for (const char* d : {"Build", "Node_Modules", "src", "output", "builds", "", ".git"}) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(filters::is_skipped_dir(d));
  }
}

}  // namespace
