#pragma once
// The daemon's background confirmation and renewal of the machine's per-workspace API keys.

#include <stop_token>
#include <thread>

namespace key_check {

// One cycle: every workspace this machine uploads to on its signed-in service has its held key
// confirmed (kept in the verified set) or issued / replaced. Does nothing while QUORVANE_TOKEN
// is set to a non-empty value or without a stored sign-in.
void run_once();
// The thread body: a first cycle 5 s after start, then one 300 s after each cycle ends, until a
// stop is requested (a cycle under way is finished first).
void key_check_loop(std::stop_token stop);
// Starts key_check_loop on the returned thread, which dropping stops and joins.
std::jthread start();

}  // namespace key_check
