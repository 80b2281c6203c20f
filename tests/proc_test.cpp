/*
 * Runs real shell commands through the proc helpers at three levels: run and run_checked gather a
 * finished run into one Output, Child hands out output in pieces, and spawn_piped gives the caller
 * the raw pipes. Captured runs go through run_ok, which fails only when the run itself returns an
 * error, so a bad exit status, a time-out or an overflow is read from the Output's fields. Checks
 * that a process has ended poll with a time limit, because the end becomes visible only some time
 * after the signal. The scripts need a POSIX shell, and several checks read /proc, which ties them
 * to Linux.
 */
#include "util/proc.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

using ::testing::HasSubstr;

namespace {

// A child that exits non-zero or is killed still passes here, since only an error result fails the
// expectation. After an error the caller gets a default Output, so its own expectations still run
// instead of dereferencing a missing value.
proc::Output run_ok(const std::vector<std::string>& argv, const proc::Options& opts = {}) {
  auto r = proc::run(argv, opts);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : proc::Output{};
}

TEST(Proc, CapturesBothStreamsAndExitStatus) {
  auto out = run_ok({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_FALSE(out.success());
}

TEST(Proc, DrainsLargeOutputOnBothStreamsTogether) {
  // The child fills stderr while stdout is still open: reading one stream to its end before the
  // other would deadlock.
  auto out = run_ok({"sh", "-c", "yes o | head -c 400000; yes e | head -c 400000 >&2; echo done"});
  EXPECT_TRUE(out.success());
  // 400000 bytes of "o" lines plus the five bytes of "done" and its newline.
  EXPECT_EQ(out.out.size(), 400005u);
  EXPECT_EQ(out.err.size(), 400000u);
}

TEST(Proc, FeedsInputWhileReadingOutput) {
  // 1 MiB is more than a pipe holds, so cat blocks on its output before it has taken all its
  // input. A runner that wrote everything first and read afterwards would deadlock.
  std::string big(1 << 20, 'x');
  // The period of 97 does not divide a power of two, so a lost or repeated buffer-sized piece
  // shifts the pattern and shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  proc::Options opts;
  opts.input = big;
  auto out = run_ok({"cat"}, opts);
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, big);
}

TEST(Proc, StandardInputDefaultsToTheNullDevice) {
  // cat ends only at end of input. If it inherited this process's standard input, a test started
  // from a terminal would hang here.
  auto out = run_ok({"cat"});
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.out, "");
}

TEST(Proc, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  proc::Options opts;
  // 4 MiB cannot fit into the pipe, so writing goes on after the child has exited. That write
  // raises SIGPIPE, whose default action would end the test process.
  opts.input = std::string(4 << 20, 'y');
  auto out = run_ok({"true"}, opts);
  EXPECT_TRUE(out.success());
}

TEST(Proc, TimeoutKillsTheChild) {
  // The second script closes both outputs at once, so end of file arrives long before the child
  // exits. The limit has to cover the wait for the exit as well as the reads, or that case would
  // take 30 seconds.
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"sleeping with open output", "sleep 30"},
      {"closed its output, keeps running", "exec >&- 2>&-; sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::Options opts;
    opts.timeout = std::chrono::milliseconds(150);
    auto out = run_ok({"sh", "-c", c.script}, opts);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.term_signal, SIGKILL);
    EXPECT_FALSE(out.success());
    EXPECT_THAT(proc::failure_message({"sh", "-c", c.script}, out), HasSubstr("timed out"));
  }
}

TEST(Proc, WorkingDirectoryEnvironmentAndDiscardedStderr) {
  qvtest::TempDir dir;
  proc::Options opts;
  opts.cwd = dir.path();
  // One name that is new and one that normally exists already, so both adding and replacing a
  // variable are covered.
  opts.env = {"QV_PROC_TEST=set here", "HOME=/nowhere"};
  opts.discard_stderr = true;
  auto out = run_ok({"sh", "-c", "pwd -P; echo \"$QV_PROC_TEST|$HOME\"; echo noise >&2"}, opts);
  // pwd -P prints the path with links resolved, and the temporary folder may lie behind a link,
  // hence the canonical form.
  EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\nset here|/nowhere\n");
  EXPECT_EQ(out.err, "");
}

TEST(Proc, ChildSeesOnlyItsStandardDescriptors) {
  // Descriptors this process holds without close-on-exec (a harness may hand some down) are
  // allowed; the runner's own pipes and the null device must not leak into the child.
  std::set<int> inherited{0, 1, 2};
  // Taken before the run, so descriptors the runner opens itself are not counted as inherited.
  // fcntl returns -1 for a number that is not open.
  for (int fd = 3; fd < 256; ++fd) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) inherited.insert(fd);
  }
  proc::Options opts;
  opts.input = "some input";
  // The shell tests its own descriptors through $$, so whatever it prints was open in the child.
  // The closing "echo 0" keeps the output from being empty, which std::stoi below could not parse,
  // and 0 is in the allowed set.
  auto out = run_ok({"sh", "-c", "cat >/dev/null; i=3; while [ $i -lt 256 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; echo 0"}, opts);
  ASSERT_TRUE(out.success()) << out.err;
  for (auto line : text::split(text::trim(out.out), '\n')) {
    int fd = std::stoi(std::string(line));
    EXPECT_TRUE(inherited.count(fd)) << "leaked descriptor " << fd;
  }
}

TEST(Proc, FailuresNameTheCommandStatusAndStderrTail) {
  auto missing = proc::run({"qv-no-such-program-here", "x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("start qv-no-such-program-here"));

  auto checked = proc::run_checked({"sh", "-c", "echo first >&2; echo 'last words' >&2; exit 4"});
  ASSERT_FALSE(checked.ok());
  // The command is joined with spaces, and the standard error "first", newline, "last words",
  // newline becomes "first; last words": inner line ends turn into separators and the last one is
  // dropped.
  EXPECT_EQ(checked.error().message(),
            "sh -c echo first >&2; echo 'last words' >&2; exit 4 exited with status 4: first; last words");

  std::string long_err(5000, 'a');
  long_err += "TAIL";
  proc::Output o;
  o.exit_code = 1;
  o.err = long_err;
  auto msg = proc::failure_message({"git", "diff"}, o);
  // Of the 5004 bytes of standard error only the end may appear: "aTAIL" proves that the last
  // bytes are kept, and the size bound that the beginning is cut.
  EXPECT_THAT(msg, HasSubstr("git diff exited with status 1: "));
  EXPECT_THAT(msg, HasSubstr("aTAIL"));
  EXPECT_LT(msg.size(), 700u);

  // Resetting the Output also empties err, and the message then ends after the signal number,
  // without a colon and tail.
  o = {};
  o.term_signal = 9;
  EXPECT_EQ(proc::failure_message({"git"}, o), "git was killed by signal 9");
}

// True once the process is gone or only a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The second field is the program name in parentheses and may itself contain spaces or
  // parentheses, so the state is found from the last one. In "123 (sleep) Z 1" that is index 10,
  // and the state letter stands at 12.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Proc, TimeoutEndsTheWholeProcessGroup) {
  // The shell waits for a background job: killing the shell alone would leave the sleep behind.
  proc::Options opts;
  opts.timeout = std::chrono::milliseconds(300);
  const std::vector<std::string> argv{"sh", "-c", "sleep 123 & echo $!; wait"};
  auto out = run_ok(argv, opts);
  EXPECT_TRUE(out.timed_out);
  // A run that timed out still returns what it read before, here the pid of the background job.
  pid_t grandchild = std::stoi(std::string(text::trim(out.out)));
  // Without this check a pid of 0 would pass below, because /proc/0 does not exist and
  // process_gone would call it gone.
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(qvtest::wait_for([&] { return process_gone(grandchild); }, std::chrono::seconds(5)))
      << "the background sleep outlived the time-out";
}

TEST(Proc, LimitsOnQuietChildrenOutputAndStderr) {
  {
    SCOPED_TRACE("a child that goes quiet is ended by the idle limit, a talking one is not");
    proc::Options opts;
    opts.idle_timeout = std::chrono::milliseconds(300);
    auto quiet = run_ok({"sh", "-c", "echo start; sleep 30"}, opts);
    EXPECT_TRUE(quiet.timed_out);
    EXPECT_EQ(quiet.out, "start\n");
    auto talking = run_ok({"sh", "-c", "for i in 1 2 3 4 5 6; do echo $i; sleep 0.1; done"}, opts);
    EXPECT_TRUE(talking.success()) << talking.err;
    EXPECT_EQ(talking.out, "1\n2\n3\n4\n5\n6\n");
  }
  {
    SCOPED_TRACE("output past the bound stops the child and fails the run");
    proc::Options opts;
    opts.max_output = 100'000;
    const std::vector<std::string> argv{"sh", "-c", "yes 0123456789"};
    auto out = run_ok(argv, opts);
    EXPECT_TRUE(out.overflowed);
    EXPECT_FALSE(out.success());
    // Each line is 11 bytes, so the bound falls inside a line (9090 lines are 99990 bytes): the
    // output is cut at the exact byte, not at a line end.
    EXPECT_EQ(out.out.size(), 100'000u);
    EXPECT_THAT(proc::failure_message(argv, out), HasSubstr("printed more output than is kept"));
  }
  {
    SCOPED_TRACE("standard error keeps its tail only");
    // Three million bytes and then a marker. Unlike standard output, too much standard error
    // neither stops the child nor fails the run; the oldest bytes are dropped.
    auto out = run_ok({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo LAST >&2"});
    EXPECT_TRUE(out.success());
    EXPECT_LE(out.err.size(), proc::STDERR_TAIL);
    EXPECT_EQ(out.err.substr(out.err.size() - 5), "LAST\n");
  }
}

TEST(Proc, ChildOutputIsReadPieceByPiece) {
  auto child = proc::Child::start({"sh", "-c", "seq 1 200000; echo bye >&2; exit 2"});
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  std::string buf;
  size_t lines = 0, largest = 0;
  // read_some appends to the buffer and returns false at the end of the output. A piece may stop
  // inside a line, so only the part up to the last newline is counted and erased, and the rest
  // waits for the next piece.
  while (child->read_some(buf)) {
    largest = std::max(largest, buf.size());
    auto end = buf.rfind('\n');
    if (end == std::string::npos) continue;
    for (char c : std::string_view(buf).substr(0, end + 1)) lines += c == '\n';
    buf.erase(0, end + 1);
  }
  // Called once the output is read to its end; it supplies the exit status and the standard error,
  // which the loop above never asked for.
  auto out = child->finish();
  EXPECT_EQ(lines, 200000u);
  EXPECT_LE(largest, (size_t{1} << 20) + 65536) << "one piece gathered without bound";
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.err, "bye\n");

  // The idle limit counts the reader's waits only: a child held up by a full pipe while its
  // reader was busy elsewhere is not silent.
  {
    proc::Options opts;
    opts.idle_timeout = std::chrono::milliseconds(200);
    // Two million bytes overfill the pipe, so the child is still blocked on its write during the
    // 500 ms pause, which is longer than the 200 ms idle limit.
    auto busy = proc::Child::start({"sh", "-c", "head -c 2000000 /dev/zero"}, opts);
    ASSERT_TRUE(busy.ok());
    std::string got;
    ASSERT_TRUE(busy->read_some(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reader at work elsewhere
    while (busy->read_some(got)) {
    }
    auto done = busy->finish();
    EXPECT_TRUE(done.success()) << proc::failure_message(busy->argv(), done);
    EXPECT_EQ(got.size(), 2000000u);
  }

  // A child dropped unread is ended with its group, not waited for.
  pid_t grandchild = 0;
  {
    auto running = proc::Child::start({"sh", "-c", "sleep 124 & echo $!; wait"});
    ASSERT_TRUE(running.ok());
    std::string first;
    // The pid may arrive in pieces, so reading goes on until its line is complete. The end of the
    // block then destroys the Child while the shell is still waiting.
    while (first.find('\n') == std::string::npos && running->read_some(first)) {
    }
    grandchild = std::stoi(first);
  }
  EXPECT_TRUE(qvtest::wait_for([&] { return process_gone(grandchild); }, std::chrono::seconds(5)));
}

// A child of the long-running kind that remote sessions start: pipes handed to the caller, its
// own process group, default SIGPIPE, and one stop schedule for every adapter.
TEST(Piped, StreamsEnvironmentAndGroup) {
  qvtest::ScopedEnv keep("QV_PIPED_KEEP", std::string("kept"));
  qvtest::ScopedEnv gone("QV_PIPED_GONE", std::string("secret"));
  proc::PipedOptions opts;
  opts.cwd = "/";
  opts.set_env = {"QV_PIPED_SET=set"};
  opts.unset_env = {"QV_PIPED_GONE"};
  auto p = proc::spawn_piped({"/bin/sh", "-c",
                              "read line; echo \"$line $QV_PIPED_KEEP $QV_PIPED_SET ${QV_PIPED_GONE:-none} $(pwd)\"; "
                              "echo err >&2; grep SigIgn /proc/self/status >&2; echo pgid $(ps -o pgid= -p $$) >&2"},
                             opts);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE(proc::write_all(p->in.get(), "hello\n").ok());
  std::string out, err;
  char buf[4096];
  // Reading one stream to its end before the other works here because the child writes only a few
  // short lines to standard error, far less than a pipe holds.
  for (ssize_t n; (n = ::read(p->out.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = ::read(p->err.get(), buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "hello kept set none /\n");
  // A group id equal to the child's pid means that the child leads its own group.
  EXPECT_THAT(err, HasSubstr("pgid " + std::to_string(p->process->pid())));
  // SIGPIPE (bit 13) is not ignored in the child, whatever this process does with it.
  auto sigign = err.substr(err.find("SigIgn:") + 7);
  // SigIgn is a hexadecimal mask with signal n at bit n-1, so an ignored SIGPIPE (13) would show
  // as 1000. The line describes grep, which inherits ignored signals from the shell through fork
  // and exec.
  unsigned long mask = std::stoul(text::trim(sigign.substr(0, sigign.find('\n'))).data(), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(proc::wait_exit(*p->process, std::chrono::seconds(10), std::chrono::milliseconds(5)), 0);

  auto missing = proc::spawn_piped({"/nonexistent/agent"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "start /nonexistent/agent");
}

TEST(Piped, StopEscalatesOnTheSharedSchedule) {
  const proc::StopSchedule fast{std::chrono::milliseconds(20), 10, 20};
  struct Case {
    const char* name;
    const char* script;
    std::optional<int> signal;  // the signal that ended it, none for a normal exit
  };
  const Case cases[] = {
      {"ends on closed input", "cat >/dev/null; exit 4", std::nullopt},
      {"ends on SIGTERM", "trap 'exit 5' TERM; while true; do sleep 0.01; done", std::nullopt},
      {"ignores SIGTERM", "trap '' TERM; while true; do sleep 0.01; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = proc::spawn_piped({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(p.ok());
    auto started = std::chrono::steady_clock::now();
    // Closing the input comes first, so the script that reads it can end by itself before any
    // signal is needed.
    p->in.reset();
    proc::stop_later(p->process, fast);
    ASSERT_TRUE(qvtest::wait_for([&] { return p->process->status().has_value(); }, std::chrono::seconds(20)))
        << "the stopper reaps the child";
    auto took = std::chrono::steady_clock::now() - started;
    // This is the raw wait status, so it has to be taken apart with the W macros; WTERMSIG means
    // something only after WIFSIGNALED holds.
    int status = *p->process->status();
    if (c.signal) {
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), *c.signal);
      // 20 ticks of 20 ms: a child that ignores SIGTERM lives for at least 400 ms.
      EXPECT_GE(took, 20 * fast.tick) << "SIGKILL only at the last tick";
    } else {
      EXPECT_TRUE(WIFEXITED(status));
    }
  }
  auto quick = proc::spawn_piped({"/bin/sh", "-c", "cat >/dev/null"});
  ASSERT_TRUE(quick.ok());
  quick->in.reset();
  ASSERT_TRUE(qvtest::wait_for([&] { return quick->process->poll() == proc::Process::Poll::Exited; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(quick->process->exit_code(), 0);
  quick->process->signal(SIGKILL);  // a reaped child is never signalled: its pid may be reused
  EXPECT_EQ(quick->process->exit_code(), 0);
}

}  // namespace
