// The session event sink.

#include "bin/quorvane-sync/remote/host.hpp"

namespace remote::host {

EventSink make_event_sink(const std::shared_ptr<Host>& host, std::shared_ptr<Session> session,
                          std::vector<fs::path>, std::optional<fs::path>) {
  std::weak_ptr<Host> weak = host;
  return [weak, session](const std::string& kind, qv::Json payload) {
    auto h = weak.lock();
    if (!h) return;
    h->emit(session->id, kind, std::move(payload));
  };
}

}  // namespace remote::host
