// A stand-in for the graph service as a program, for black-box tests of the built programs.
// Prints its port on standard output, then serves until it is killed.
//
//   qv_fake_service [--tls CERT KEY] [--script FILE]
//
// FILE holds a route script (see Reply::from_json); the same scripting, the recorded requests
// and a reset are served under /__control/ (script, requests, clear).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/fake_service.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
  std::string cert, key, script;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--tls CERT KEY] [--script FILE]\n", argv[0]);
      return 2;
    }
  }
  std::unique_ptr<qvtest::FakeService> svc =
      cert.empty() ? std::make_unique<qvtest::FakeService>() : std::make_unique<qvtest::FakeService>(cert, key);
  svc->enable_control();
  if (!script.empty()) {
    auto text = files::read_file(script);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().to_string().c_str());
      return 1;
    }
    auto doc = json::parse(*text);
    if (!doc) {
      std::fprintf(stderr, "script %s: %s\n", script.c_str(), doc.error().to_string().c_str());
      return 1;
    }
    svc->script(*doc);
  }
  std::printf("%u\n", svc->port());
  std::fflush(stdout);
  for (;;) ::pause();
}
