// A stand-in for the Codex command line: it appends what one turn received (its arguments,
// working folder and the whole of its standard input) as one JSON line to $QV_CODEX_LOG, then
// writes the JSON lines of that turn from $QV_CODEX_SCRIPT: a JSON array with one array of
// lines per turn (the turn's number is the count of lines already in the log; the last turn's
// lines repeat). A line that is a text is written as it is; an object is written as compact
// JSON, except the directives {"$sleep": ms}, {"$wait_term": true} (blocks until SIGTERM ends
// the program), {"$ignore_term": true} and {"$exit": N}.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "util/json.hpp"

namespace {

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = std::getenv("QV_CODEX_LOG");
  const char* script_path = std::getenv("QV_CODEX_SCRIPT");
  std::string input = read_all(std::cin);

  size_t turn = 0;
  if (log_path) {
    std::ifstream old(log_path);
    std::string l;
    while (std::getline(old, l)) ++turn;
  }
  qv::Json args = qv::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  qv::Json entry{{"argv", args}, {"cwd", std::filesystem::current_path(ec).string()}, {"stdin", input}};
  if (log_path) {
    std::ofstream log(log_path, std::ios::app);
    log << json::compact(entry) << "\n";
  }

  qv::Json turns = qv::Json::array();
  if (script_path) {
    std::ifstream s(script_path);
    auto parsed = json::parse(read_all(s));
    if (parsed && parsed->is_array()) turns = *parsed;
  }
  if (turns.empty()) return 0;
  const qv::Json& lines = turns[std::min(turn, turns.size() - 1)];
  for (const auto& line : lines) {
    if (line.is_string()) {
      say(line.get<std::string>());
    } else if (line.contains("$sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(line["$sleep"].get<int>()));
    } else if (line.contains("$wait_term")) {
      for (;;) ::pause();
    } else if (line.contains("$ignore_term")) {
      ::signal(SIGTERM, SIG_IGN);
    } else if (line.contains("$exit")) {
      return line["$exit"].get<int>();
    } else {
      say(json::compact(line));
    }
  }
  return 0;
}
