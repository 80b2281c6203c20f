// The parts of the transcript relay that run with the host: image reads and the relay loop.

#include "bin/quorvane-sync/remote/transcripts.hpp"

namespace remote::transcripts {

qv::Result<Image> read_image(const std::filesystem::path&, const std::string&) {
  return qv::fail("reading images from transcripts is not built into this version yet");
}

void run(std::shared_ptr<host::Host>, std::shared_ptr<std::atomic<bool>>) {
  // The relay of local transcripts is not built into this version yet; the thread ends here.
}

}  // namespace remote::transcripts
