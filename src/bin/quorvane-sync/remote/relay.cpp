// The part of the transcript relay that runs with the host: the relay loop.

#include "bin/quorvane-sync/remote/transcripts.hpp"

namespace remote::transcripts {

void run(std::shared_ptr<host::Host>, std::shared_ptr<std::atomic<bool>>) {
  // The relay of local transcripts is not built into this version yet; the thread ends here.
}

}  // namespace remote::transcripts
