#pragma once
// The daemon's background confirmation and renewal of the machine's per-workspace API keys.

namespace key_check {

// One cycle: every workspace this machine uploads to on its signed-in service has its held key
// confirmed (kept in the verified set) or issued / replaced. Does nothing while QUORVANE_TOKEN
// is set to a non-empty value or without a stored sign-in.
void run_once();
// The thread body: a first cycle 5 s after start, then one 300 s after each cycle ends. Never
// returns.
[[noreturn]] void key_check_loop();
// Starts key_check_loop on a detached thread.
void start();

}  // namespace key_check
