// The command-line client package found through PATH and the global package roots, and the
// agents' MCP entries re-pointed from the extension's command to the client's launcher.
#include "bin/quorvane-sync/integration/mcp_repoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

const std::string EXT = "/home/u/.vscode/extensions/quorvane.quorvane-1.0.0";
const std::string NEW = "/usr/local/bin/quorvane";

struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> output;  // none: nothing is written
};

TEST(RepointJson, OnlyTheCommandOfTheEntryInsideTheExtensionChanges) {
  const Case cases[] = {
      {"launcher inside the extension",
       R"({"zeta": 1, "mcpServers": {"other": {"command": "x"}, "quorvane": {"command": ")" + EXT +
           R"(/bin/quorvane-mcp", "args": ["--stdio"], "env": {"A": "1"}}}})",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"quorvane\": {\n"
       "      \"args\": [\n        \"--stdio\"\n      ],\n      \"command\": \"/usr/local/bin/quorvane\",\n"
       "      \"env\": {\n        \"A\": \"1\"\n      }\n    }\n  },\n  \"zeta\": 1\n}\n"},
      {"the extension folder itself", R"({"mcpServers": {"quorvane": {"command": ")" + EXT + R"("}}})",
       "{\n  \"mcpServers\": {\n    \"quorvane\": {\n      \"command\": \"/usr/local/bin/quorvane\"\n    }\n  }\n}\n"},
      {"node with the extension only in args",
       R"({"mcpServers": {"quorvane": {"command": "node", "args": [")" + EXT + R"(/dist/mcp.js"]}}})", std::nullopt},
      {"another version's folder, named like the prefix and longer",
       R"({"mcpServers": {"quorvane": {"command": ")" + EXT + R"(-linux-x64/bin/mcp"}}})", std::nullopt},
      {"no entry of ours", R"({"mcpServers": {"other": {"command": ")" + EXT + R"("}}})", std::nullopt},
      {"servers not an object", R"({"mcpServers": []})", std::nullopt},
      {"command not a string", R"({"mcpServers": {"quorvane": {"command": 3}}})", std::nullopt},
      {"not JSON", "{\"mcpServers\": ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purge::repoint_json(c.input, "mcpServers", EXT, NEW), c.output);
  }
}

TEST(RepointToml, OnlyTheCommandValueOfTheRealTableChanges) {
  const Case cases[] = {
      {"indented command line, sub-table and other tables kept",
       "model = \"o3\"\n\n[mcp_servers.quorvane]\n  command = \"" + EXT + "/bin/quorvane-mcp\"  # from the editor\n"
           "  args = [\"--stdio\"]\n\n[mcp_servers.quorvane.env]\nQUORVANE_X = \"1\"\n\n[mcp_servers.other]\n"
           "command = \"" + EXT + "/bin/other\"\n",
       "model = \"o3\"\n\n[mcp_servers.quorvane]\n  command = \"/usr/local/bin/quorvane\"  # from the editor\n"
           "  args = [\"--stdio\"]\n\n[mcp_servers.quorvane.env]\nQUORVANE_X = \"1\"\n\n[mcp_servers.other]\n"
           "command = \"" + EXT + "/bin/other\"\n"},
      {"commented header and header text inside a string come before the real one",
       "# [mcp_servers.quorvane]\n# command = \"" + EXT + "/old\"\nnote = \"\"\"\n[mcp_servers.quorvane]\ncommand = \"" +
           EXT + "/x\"\n\"\"\"\n[mcp_servers.quorvane]\ncommand = '" + EXT + "/bin/mcp'\n",
       "# [mcp_servers.quorvane]\n# command = \"" + EXT + "/old\"\nnote = \"\"\"\n[mcp_servers.quorvane]\ncommand = \"" +
           EXT + "/x\"\n\"\"\"\n[mcp_servers.quorvane]\ncommand = \"/usr/local/bin/quorvane\"\n"},
      {"inline table under the servers table",
       "[mcp_servers]\nquorvane = { command = \"" + EXT + "/bin/mcp\", args = [] }\n",
       "[mcp_servers]\nquorvane = { command = \"/usr/local/bin/quorvane\", args = [] }\n"},
      {"CRLF line ends and text after the table",
       "[mcp_servers.quorvane]\r\ncommand = \"" + EXT + "/m\"\r\n[tui]\r\nx = 1\r\n",
       "[mcp_servers.quorvane]\r\ncommand = \"/usr/local/bin/quorvane\"\r\n[tui]\r\nx = 1\r\n"},
      {"only the commented table names the extension",
       "# [mcp_servers.quorvane]\n# command = \"" + EXT + "/m\"\n[mcp_servers.quorvane]\ncommand = \"quorvane\"\n",
       std::nullopt},
      {"a command outside the product's table", "[mcp_servers.other]\ncommand = \"" + EXT + "/m\"\n", std::nullopt},
      {"not TOML", "[mcp_servers.quorvane]\ncommand = \"" + EXT + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purge::repoint_toml(c.input, EXT, NEW), c.output);
  }
}

TEST(RepointToml, TheNewCommandIsWrittenAsAnEscapedString) {
  auto out = purge::repoint_toml("[mcp_servers.quorvane]\ncommand = \"" + EXT + "/m\"\n", EXT, "C:\\npm\\quorvane \"x\".cmd");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[mcp_servers.quorvane]\ncommand = \"C:\\\\npm\\\\quorvane \\\"x\\\".cmd\"\n");
}

TEST(RepointFiles, RewritesEachAgentInOrderKeepingModeAndLinks) {
  qvtest::TempHome home;
  const fs::path h = home.path();
  const fs::path ext = h / ".vscode/extensions/quorvane.quorvane-1.0.0";
  const std::string json_entry = R"({"mcpServers": {"quorvane": {"command": ")" + (ext / "bin/mcp").string() + R"("}}})";
  // The Claude Code file is a link into a dotfiles folder: the link stays and its target changes.
  qvtest::write_file(h / "dotfiles/claude.json", json_entry);
  fs::create_symlink(h / "dotfiles/claude.json", h / ".claude.json");
  qvtest::write_file(h / ".cursor/mcp.json", json_entry);
  ::chmod((h / ".cursor/mcp.json").c_str(), 0640);
  qvtest::write_file(h / ".codeium/windsurf/mcp_config.json", "{ not json");
  qvtest::write_file(h / ".config/opencode/opencode.json", R"({"mcp": {"quorvane": {"command": "quorvane"}}})");
  qvtest::write_file(h / ".codex/config.toml", "[mcp_servers.quorvane]\ncommand = \"" + (ext / "bin/mcp").string() + "\"\n");

  const auto names = purge::repoint_mcp_entries(ext, "/opt/n/bin/quorvane");
  EXPECT_EQ(names, (std::vector<std::string>{"Claude Code", "Cursor", "Codex"}));
  EXPECT_TRUE(fs::is_symlink(h / ".claude.json"));
  EXPECT_NE(qvtest::read_text(h / "dotfiles/claude.json").find("\"command\": \"/opt/n/bin/quorvane\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((h / ".cursor/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(qvtest::read_text(h / ".codeium/windsurf/mcp_config.json"), "{ not json");
  EXPECT_EQ(qvtest::read_text(h / ".codex/config.toml"), "[mcp_servers.quorvane]\ncommand = \"/opt/n/bin/quorvane\"\n");
  // Nothing is left to re-point the second time.
  EXPECT_TRUE(purge::repoint_mcp_entries(ext, "/opt/n/bin/quorvane").empty());
}

// A fake global install: <prefix>/lib/node_modules/@quorvane-app/cli with its launcher script.
fs::path fake_package(const fs::path& prefix, const std::string& name = "@quorvane-app/cli") {
  const fs::path pkg = prefix / "lib/node_modules/@quorvane-app/cli";
  qvtest::write_file(pkg / "package.json", R"({"name": ")" + name + R"(", "version": "1.2.0"})");
  qvtest::write_file(pkg / "bin/quorvane.js", "#!/usr/bin/env node\n");
  return pkg;
}

TEST(InstalledCli, FoundThroughTheLauncherOnPath) {
  qvtest::TempHome home;
  const fs::path prefix = home.make_dir("npm");
  const fs::path pkg = fake_package(prefix);
  fs::create_directories(prefix / "bin");
  fs::create_symlink("../lib/node_modules/@quorvane-app/cli/bin/quorvane.js", prefix / "bin/quorvane");
  const fs::path empty = home.make_dir("empty-bin");
  qvtest::ScopedEnv path("PATH", empty.string() + ":" + (prefix / "bin").string());
  auto cli = purge::installed_npm_cli();
  ASSERT_TRUE(cli);
  EXPECT_EQ(fs::canonical(cli->package_dir), fs::canonical(pkg));
  // The launcher as PATH names it, not the link's target.
  EXPECT_EQ(cli->command, prefix / "bin/quorvane");
}

TEST(InstalledCli, WindowsLayoutNextToNodeModules) {
  qvtest::TempHome home;
  const fs::path dir = home.make_dir("roaming-npm");
  qvtest::write_file(dir / "quorvane.cmd", "@echo off\n");
  qvtest::write_file(dir / "node_modules/@quorvane-app/cli/package.json", R"({"name": "@quorvane-app/cli"})");
  qvtest::ScopedEnv path("PATH", dir.string());
  auto cli = purge::installed_npm_cli();
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->package_dir, dir / "node_modules/@quorvane-app/cli");
  EXPECT_EQ(cli->command, dir / "quorvane.cmd");
}

TEST(InstalledCli, GlobalRootsWithAndWithoutLauncherAndLookAlikes) {
  qvtest::TempHome home;
  const fs::path h = home.path();
  qvtest::ScopedEnv path("PATH", home.make_dir("empty-bin").string());
  qvtest::ScopedEnv appdata("APPDATA", std::nullopt);
  qvtest::ScopedEnv prefix("npm_config_prefix", std::nullopt);
  EXPECT_FALSE(purge::installed_npm_cli());

  // A package of another name, or the name in upper case, is not the client.
  for (const char* name : {"@quorvane-app/cli-beta", "@QUORVANE-APP/CLI"}) {
    SCOPED_TRACE(name);
    fake_package(h / ".npm-global", name);
    EXPECT_FALSE(purge::find_npm_cli());
  }
  // Without a launcher the agents run the bare name.
  const fs::path pkg = fake_package(h / ".npm-global");
  ASSERT_TRUE(purge::find_npm_cli());
  EXPECT_EQ(*purge::find_npm_cli(), (purge::NpmCli{h / ".npm-global/lib/node_modules/@quorvane-app/cli", "quorvane"}));
  qvtest::write_file(h / ".npm-global/bin/quorvane", "#!/bin/sh\n");
  EXPECT_EQ(purge::installed_npm_cli()->command, h / ".npm-global/bin/quorvane");

  // npm_config_prefix is searched after the fixed roots, nvm's versions last.
  fs::remove_all(h / ".npm-global");
  const fs::path custom = home.make_dir("custom-prefix");
  fake_package(custom);
  qvtest::ScopedEnv set_prefix("npm_config_prefix", custom.string());
  EXPECT_EQ(purge::find_npm_cli()->package_dir, custom / "lib/node_modules/@quorvane-app/cli");
  EXPECT_EQ(purge::npm_global_roots().back(), custom / "node_modules");
  fake_package(h / ".nvm/versions/node/v20.1.0");
  EXPECT_EQ(purge::npm_global_roots().back(), h / ".nvm/versions/node/v20.1.0/lib/node_modules");
}

}  // namespace
