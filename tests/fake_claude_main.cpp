// A stand-in for the Claude Code command line in stream-json mode. It answers "--version",
// records how it was started, logs every line it reads, and acts on the user messages it gets,
// which tests use as a small script language:
//   "!ask TOOL [INPUT-JSON]"  asks for permission (control_request can_use_tool, request id
//                             "ask-N") and ends the turn once the answer arrives
//   "!emit JSON"              writes the JSON text as one output line
//   "!raw TEXT"               writes TEXT as one output line (invalid JSON, for instance)
//   "!badutf8"                writes a line that is not valid UTF-8
//   "!deep N"                 writes a line of N nested arrays
//   "!stderr N"               writes N numbered lines to standard error
//   "!burst N"                writes N "result" lines numbered 1..N
//   "!exit CODE"              exits with that status
//   "!close"                  closes its standard output and keeps running
//   "!idle"                   reports the session state "idle" (and nothing else)
//   anything else             ends the turn with a "result" line echoing the text
// Environment:
//   FAKE_CLAUDE_VERSION       what "--version" prints (default "2.1.0 (Claude Code)")
//   FAKE_CLAUDE_RECORD        file that gets one JSON line per start: argv, cwd, env
//   FAKE_CLAUDE_INPUT         file that gets every line read from standard input
//   FAKE_CLAUDE_ON_EOF        "exit" (default) or "stay": what the end of input does
//   FAKE_CLAUDE_ON_TERM       "exit" (default) or "ignore": what SIGTERM does
//   FAKE_CLAUDE_LIFETIME_S    seconds after which it ends by SIGALRM whatever it was told (120)

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

using Json = nlohmann::json;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void emit(const std::string& line) {
  std::string out = line + "\n";
  if (::write(1, out.data(), out.size()) < 0) std::exit(3);
}

void emit(const Json& j) { emit(j.dump()); }

void result(const std::string& text, const char* subtype = "success") {
  emit(Json{{"type", "result"},
            {"subtype", subtype},
            {"is_error", false},
            {"num_turns", 1},
            {"duration_ms", 5},
            {"result", text},
            {"permission_denials", Json::array()}});
}

void record_start(int argc, char** argv) {
  std::string path = env_or("FAKE_CLAUDE_RECORD", "");
  if (path.empty()) return;
  Json rec;
  rec["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  char cwd[4096];
  rec["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  rec["pid"] = ::getpid();
  rec["env"] = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    rec["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  std::ofstream(path, std::ios::app) << rec.dump() << "\n";
}

void log_input(const std::string& line) {
  static const std::string path = env_or("FAKE_CLAUDE_INPUT", "");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

std::string user_text(const Json& line) {
  const Json* content = nullptr;
  if (line.contains("message") && line["message"].is_object() && line["message"].contains("content"))
    content = &line["message"]["content"];
  if (!content || !content->is_array() || content->empty()) return "";
  const Json& item = (*content)[0];
  return item.value("text", "");
}

int asks = 0;
bool awaiting = false;

void act(const std::string& text) {
  auto arg = [&](size_t skip) { return text.size() > skip ? text.substr(skip) : std::string(); };
  if (text.rfind("!ask ", 0) == 0) {
    std::string rest = arg(5);
    std::string tool = rest.substr(0, rest.find(' '));
    Json input = Json::object();
    if (rest.find(' ') != std::string::npos) input = Json::parse(rest.substr(rest.find(' ') + 1));
    std::string id = "ask-" + std::to_string(++asks);
    emit(Json{{"type", "control_request"},
              {"request_id", id},
              {"request",
               {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}, {"tool_use_id", "tu-" + id}}}});
    awaiting = true;
  } else if (text.rfind("!emit ", 0) == 0) {
    emit(Json::parse(arg(6)));
  } else if (text.rfind("!raw ", 0) == 0) {
    emit(arg(5));
  } else if (text == "!badutf8") {
    emit(std::string("{\"type\":\"result\",\"result\":\"\xff\xfe\"}"));
  } else if (text.rfind("!deep ", 0) == 0) {
    size_t n = std::stoul(arg(6));
    emit(std::string(n, '[') + std::string(n, ']'));
  } else if (text.rfind("!stderr ", 0) == 0) {
    int n = std::stoi(arg(8));
    for (int i = 1; i <= n; ++i) {
      std::string l = "err line " + std::to_string(i) + "\n";
      if (::write(2, l.data(), l.size()) < 0) return;
    }
  } else if (text.rfind("!burst ", 0) == 0) {
    int n = std::stoi(arg(7));
    for (int i = 1; i <= n; ++i) result(std::to_string(i));
  } else if (text.rfind("!exit ", 0) == 0) {
    std::exit(std::stoi(arg(6)));
  } else if (text == "!close") {
    ::close(1);
  } else if (text == "!idle") {
    emit(Json{{"type", "system"}, {"subtype", "session_state_changed"}, {"state", "idle"}});
  } else {
    result("echo: " + text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << env_or("FAKE_CLAUDE_VERSION", "2.1.0 (Claude Code)") << "\n";
    return 0;
  }
  record_start(argc, argv);
  // A test that kills its daemon with signal 9 leaves this stand-in behind; it must never outlive
  // the suite (and it would hold whatever descriptors it inherited).
  ::alarm(static_cast<unsigned>(std::stoul(env_or("FAKE_CLAUDE_LIFETIME_S", "120"))));
  if (env_or("FAKE_CLAUDE_ON_TERM", "exit") == "ignore") ::signal(SIGTERM, SIG_IGN);

  std::string session;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--session-id" || std::string(argv[i]) == "--resume") session = argv[i + 1];
  char cwd[4096];
  emit(Json{{"type", "system"},
            {"subtype", "init"},
            {"session_id", session},
            {"model", "stand-in"},
            {"permissionMode", "default"},
            {"claude_code_version", "2.1.0"},
            {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}});

  std::string line;
  while (std::getline(std::cin, line)) {
    log_input(line);
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    std::string type = j.value("type", "");
    if (type == "user") {
      act(user_text(j));
    } else if (type == "control_response" && awaiting) {
      awaiting = false;
      std::string behavior = j["response"]["response"].value("behavior", "");
      result("decided: " + behavior);
    } else if (type == "control_request") {
      emit(Json{{"type", "control_response"},
                {"response", {{"subtype", "success"}, {"request_id", j.value("request_id", "")}}}});
      result("interrupted", "error_during_execution");
    }
  }
  if (env_or("FAKE_CLAUDE_ON_EOF", "exit") == "stay")
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
