// Runs sign-in operations in a process of its own, so that tests can race several real
// processes for the refresh lock and for one refresh token.
//
//   qv_auth_helper lock ITERATIONS HOLD_MS MARKER
//       takes the lock ITERATIONS times; while holding it, MARKER must not exist (exit 3 when it
//       does: two holders at once) and is created, held HOLD_MS, removed.
//   qv_auth_helper refresh BASE_URL ACCESS REFRESH CLIENT
//       auth::try_refresh with those tokens; prints {"outcome", "access_token", "refresh_token"}.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bin/quorvane-sync/auth/refresh.hpp"

int main(int argc, char** argv) {
  if (argc >= 5 && !std::strcmp(argv[1], "lock")) {
    int iterations = std::atoi(argv[2]);
    int hold_ms = std::atoi(argv[3]);
    const char* marker = argv[4];
    for (int i = 0; i < iterations; ++i) {
      auto lock = auth::acquire_refresh_lock();
      if (!lock) return 4;
      int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return 3;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      ::unlink(marker);
    }
    return 0;
  }
  if (argc >= 6 && !std::strcmp(argv[1], "refresh")) {
    auth::Tokens t{std::string(argv[3]), std::string(argv[4]), std::string(argv[5])};
    auto outcome = auth::try_refresh(argv[2], t);
    qv::Json out = {{"outcome", auth::to_string(outcome)},
                    {"access_token", t.access_token.value_or("")},
                    {"refresh_token", t.refresh_token.value_or("")}};
    std::printf("%s\n", json::compact(out).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: qv_auth_helper lock|refresh ...\n");
  return 2;
}
