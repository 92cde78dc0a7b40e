/*
 * Tests the plan reader and PlanSource on a plan file built up by appending to it in a temporary
 * directory. They check that a line appears only once a newline ends it, that a --send file is
 * read when its call is asked for rather than when the plan is opened, and that a bad line yields
 * an error prefixed with its line number.
 */
#include "linesim/call_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "test_support/temp_dir.h"

namespace davrilon::linesim {
namespace {

class CallPlanTest : public ::testing::Test {
 protected:
  void Append(const std::string& text) {
    // Opens in append mode and closes at the end of the statement, so each call adds text to the
    // file the way a growing plan would.
    std::ofstream(dir_.path() / "plan", std::ios::binary | std::ios::app) << text;
  }

  TempDir dir_;
};

TEST_F(CallPlanTest, ALineIsTakenOnlyOnceItIsComplete) {
  CallPlanFile plan(dir_.path() / "plan");
  EXPECT_EQ(plan.Line(1), std::nullopt) << "no file yet";
  Append("--request A.ZIP");
  EXPECT_EQ(plan.Line(1), std::nullopt) << "no line end yet";
  Append(" --params A.ZIP\n\n--no-carrier\r\n--send");
  EXPECT_EQ(plan.Line(1), "--request A.ZIP --params A.ZIP");
  EXPECT_EQ(plan.Line(2), "");
  EXPECT_EQ(plan.Line(3), "--no-carrier\r");
  EXPECT_EQ(plan.Line(4), std::nullopt);
  Append(" x\n");
  EXPECT_EQ(plan.Line(4), "--send x");
  EXPECT_EQ(plan.Line(1), "--request A.ZIP --params A.ZIP") << "earlier lines stay";
  EXPECT_EQ(plan.Line(0), std::nullopt);
}

TEST_F(CallPlanTest, TheCallsFileIsReadWhenTheCallIsDue) {
  SimOptions base;
  base.centre.download = "BASE";
  base.centre.download_name = "BASE.ZIP";
  CallSource source = PlanSource(base, std::make_shared<CallPlanFile>(dir_.path() / "plan"));
  const std::string file = (dir_.path() / "17").string();
  Append("--send " + file + " --send-name CENNIK.ZIP --drop-upload 1\n\n");
  // The --send file is written after the plan line but before source(1), which shows its content
  // is read when the call is due.
  dir_.Write("17", "written after the plan was opened");

  std::optional<PlannedCall> first = source(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error, "");
  EXPECT_EQ(first->centre.download, "written after the plan was opened");
  EXPECT_EQ(first->centre.download_name, "CENNIK.ZIP");
  EXPECT_EQ(first->centre.drop_upload.packet, 1);
  std::optional<PlannedCall> second = source(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->centre.download, "BASE");
  EXPECT_EQ(source(3), std::nullopt);
}

TEST_F(CallPlanTest, ALineThatCannotBeFollowedSaysWhy) {
  CallSource source =
      PlanSource(SimOptions{}, std::make_shared<CallPlanFile>(dir_.path() / "plan"));
  Append("--send " + (dir_.path() / "missing").string() + "\n--calls 2\n");
  std::optional<PlannedCall> missing = source(1);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error,
            "line 1 of the plan: cannot read " + (dir_.path() / "missing").string());
  std::optional<PlannedCall> refused = source(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "line 2 of the plan: not an option of a call: --calls");
}

}  // namespace
}  // namespace davrilon::linesim
