/*
 * Cuts arriving bytes into lines and gathers their fields until a blank line turns them into one
 * event. An unfinished tail waits in partial_, so a line may span many feed calls, and finish
 * hands over what is left once the body ends. Both go through line, which runs the callbacks. The
 * first error is kept and makes later feed and finish calls return false at once.
 */
#include "bin/quorvane-sync/remote/sse.hpp"

#include "util/utf8.hpp"

namespace remote::sse {

bool Reader::feed(std::string_view bytes, const OnEvent& on_event, const AfterLine& after_line) {
  if (error_) return false;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + bytes.size() > max_line_) {
        error_ = qv::fail("a line of the stream is longer than " + std::to_string(max_line_) + " bytes");
        return false;
      }
      partial_.append(bytes);
      return true;
    }
    bool go_on;
    if (partial_.empty()) {
      if (lf > max_line_) {
        error_ = qv::fail("a line of the stream is longer than " + std::to_string(max_line_) + " bytes");
        return false;
      }
      go_on = line(bytes.substr(0, lf), on_event, after_line);
    } else {
      if (partial_.size() + lf > max_line_) {
        error_ = qv::fail("a line of the stream is longer than " + std::to_string(max_line_) + " bytes");
        return false;
      }
      partial_.append(bytes.substr(0, lf));
      std::string whole;
      // The swap leaves partial_ empty, so the next line starts clean.
      whole.swap(partial_);
      go_on = line(whole, on_event, after_line);
    }
    bytes.remove_prefix(lf + 1);
    if (!go_on) return false;
  }
  return true;
}

bool Reader::finish(const OnEvent& on_event, const AfterLine& after_line) {
  if (error_) return false;
  if (partial_.empty()) return true;
  std::string whole;
  whole.swap(partial_);
  return line(whole, on_event, after_line);
}

bool Reader::line(std::string_view raw, const OnEvent& on_event, const AfterLine& after_line) {
  // Checked on a whole line, since a character split between two reads would look invalid in
  // either half.
  if (!utf8::valid(raw)) {
    error_ = qv::fail("stream did not contain valid UTF-8");
    return false;
  }
  std::string_view l = raw;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

  if (l.empty()) {
    // Without data nothing is dispatched: "event: x" and then a blank line only forgets the name.
    if (pending_data_.empty()) {
      pending_name_.reset();
    } else {
      SseEvent ev;
      ev.name = pending_name_.value_or("message");
      for (size_t i = 0; i < pending_data_.size(); ++i) {
        if (i) ev.data += '\n';
        ev.data += pending_data_[i];
      }
      // The id is not cleared here; it stays for later events until another one replaces it.
      pending_name_.reset();
      pending_data_.clear();
      if (auto r = on_event(ev); !r.ok()) {
        error_ = std::move(r).error();
        return false;
      }
    }
  } else if (l.front() != ':') {
    std::string_view field = l;
    std::string_view value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      // Only one space is dropped, so "data:  a" keeps " a".
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      pending_data_.emplace_back(value);
    } else if (field == "event") {
      pending_name_ = std::string(value);
    } else if (field == "id") {
      // A NUL, or a CR inside the value, could never be sent back as a header: the stream would
      // be refused on every reconnection.
      if (value.find_first_of(std::string_view("\0\r", 2)) == std::string_view::npos) last_id_ = std::string(value);
    }
  }
  return after_line();
}

}  // namespace remote::sse
