// The top-level error report: the message, then every cause in chain order, each as the user
// should read it.
#include "bin/quorvane-sync/cli/dispatch.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorReport, MessageThenEachCauseOnItsOwnLine) {
  qv::Error one("repo path");
  qv::Error three = qv::Error("No such file or directory").context("reading /x").context("parent path");
  qv::Error waiting = qv::Error::service_wait(std::chrono::seconds(120), "Back in two minutes.").context("upload");
  struct Case {
    qv::Error error;
    std::string report;
  } cases[] = {
      {one, "Error: repo path\n"},
      {three, "Error: parent path\n  caused by: reading /x\n  caused by: No such file or directory\n"},
      {waiting, "Error: upload\n  caused by: Back in two minutes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(dispatch::error_report(c.error), c.report);
  }
}

}  // namespace
