/*
 * Checks the command-line parser and the call-plan line parser against whole argument lists.
 * ParseOptions gets every option group at once, then a list of argument lists that must each be
 * refused with an error text, then the --help case, which yields neither options nor an error.
 * ParseCallLine is tested on top of a base that Base() builds by parsing a full command line and
 * then storing a download body by hand, since neither parser reads files. The call-line tests show
 * that a plan line inherits the command line's download and request but none of its faults.
 */
#include "linesim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davrilon::linesim {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, ReadsEveryGroup) {
  // Durations given as decimal seconds land as milliseconds: 0.5 becomes 500ms and 2 becomes
  // 2000ms. --send keeps only the last path component as the download name, so /tmp/x/CENNIK.ZIP
  // is named CENNIK.ZIP.
  ParsedOptions parsed = ParseOptions({"--listen",
                                       "127.0.0.1:5000",
                                       "--calls",
                                       "3",
                                       "--ring-after",
                                       "0.5",
                                       "--carrier-delay",
                                       "2",
                                       "--send",
                                       "/tmp/x/CENNIK.ZIP",
                                       "--blocks-per-packet",
                                       "16",
                                       "--upload-blocks",
                                       "-1",
                                       "--request",
                                       "PREZES.PC",
                                       "--params",
                                       "30",
                                       "--corrupt-block",
                                       "2",
                                       "--nak-upload",
                                       "1:4",
                                       "--no-carrier-call",
                                       "2",
                                       "--exit-after-calls"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const SimOptions& o = *parsed.options;
  EXPECT_EQ(o.port, 5000);
  EXPECT_EQ(o.plan.calls, 3);
  EXPECT_EQ(o.plan.ring_after, 500ms);
  EXPECT_EQ(o.modem.carrier_delay, 2000ms);
  EXPECT_EQ(o.centre.download_name, "CENNIK.ZIP");
  EXPECT_EQ(o.centre.blocks_per_packet, 16);
  EXPECT_EQ(o.centre.upload_blocks, -1);
  EXPECT_EQ(o.centre.request_name, "PREZES.PC");
  // A bare packet number for --corrupt-block means one time, while --nak-upload 1:4 gives packet 1
  // and four times.
  EXPECT_EQ(o.centre.corrupt_block.packet, 2);
  EXPECT_EQ(o.centre.corrupt_block.times, 1);
  EXPECT_EQ(o.centre.nak_upload.packet, 1);
  EXPECT_EQ(o.centre.nak_upload.times, 4);
  // --no-carrier-call goes into the call plan as a set of call numbers, not into the modem
  // settings.
  EXPECT_EQ(o.plan.no_carrier_calls, std::set<int>{2});
  EXPECT_TRUE(o.exit_after_calls);
}

TEST(OptionsTest, RefusesWhatCannotBeServedOrSent) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "0.0.0.0:5000"},  // only the loopback address
      {"--listen", "127.0.0.1:70000"},
      {"--calls"},  // value missing
      {"--carrier-delay", "-1"},
      {"--blocks-per-packet", "0"},
      {"--upload-blocks", "100"},              // does not fit its two characters
      {"--request", "A NAME.ZIP"},             // the store cuts the name at a blank
      {"--request", "ABCDEFGHIJKLMNOPQ.ZIP"},  // 21 characters
      {"--nak-upload", "1"},                   // K:T needed
      {"--send-name", "X.ZIP"},                // without --send
      {"--params", std::string(72, 'p')},      // would not fit the block
      {"--frobnicate"},
  };
  // Each entry is a complete argument list that is refused on its own; args.front() names the
  // failing case in the message.
  for (const auto& args : bad) {
    ParsedOptions parsed = ParseOptions(args);
    EXPECT_FALSE(parsed.options) << args.front();
    EXPECT_FALSE(parsed.error.empty()) << args.front();
  }
}

// The --params length limit depends on the request: 100 characters pass with PREZES.PC but fail
// with X.ZIP, while 72 characters already fail for an ordinary request in the test above.
TEST(OptionsTest, PrezesRequestAllowsLongerParameters) {
  EXPECT_TRUE(ParseOptions({"--request", "PREZES.PC", "--params", std::string(100, 'p')}).options);
  EXPECT_FALSE(ParseOptions({"--request", "X.ZIP", "--params", std::string(100, 'p')}).options);
}

// --call-plan without --calls is refused, and the plan file's name is only stored, never opened.
TEST(OptionsTest, ACallPlanNeedsTheNumberOfCalls) {
  EXPECT_FALSE(ParseOptions({"--call-plan", "plan.txt"}).options);
  ParsedOptions parsed = ParseOptions({"--call-plan", "plan.txt", "--calls", "5"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->call_plan, "plan.txt");
}

// The command line a plan's lines start from: a download, a request and faults.
SimOptions Base() {
  // The faults set here, including --faults-on-call 3, are what the call-line tests expect a plan
  // line to drop.
  ParsedOptions parsed =
      ParseOptions({"--send", "/c/CENNIK.ZIP", "--blocks-per-packet", "8", "--request",
                    "SPRZ0101.ZIP", "--params", "SPRZ0101.ZIP", "--corrupt-block", "1:2",
                    "--nak-upload", "1:1", "--faults-on-call", "3", "--calls", "9"});
  EXPECT_TRUE(parsed.options) << parsed.error;
  SimOptions base = *parsed.options;
  // ParseOptions does not read the --send file, so the body that a plan line should inherit is
  // filled in by hand.
  base.centre.download = "ABC";
  return base;
}

TEST(CallLineTest, AnEmptyLineIsTheCommandLinesCallWithoutItsFaults) {
  // A line made only of the separators in kCallLineBlanks counts as empty.
  ParsedCall parsed = ParseCallLine(Base(), " \t\r");
  ASSERT_TRUE(parsed.call) << parsed.error;
  const CallOptions& call = *parsed.call;
  EXPECT_EQ(call.send_file, "") << "nothing more to read";
  EXPECT_EQ(call.centre.download, "ABC");
  EXPECT_EQ(call.centre.download_name, "CENNIK.ZIP");
  EXPECT_EQ(call.centre.blocks_per_packet, 8);
  EXPECT_EQ(call.centre.request_name, "SPRZ0101.ZIP");
  // A packet of -1 marks a fault as off, so the base's corrupt_block 1:2 and nak_upload 1:1 are
  // not carried over.
  EXPECT_EQ(call.centre.corrupt_block.packet, -1);
  EXPECT_EQ(call.centre.nak_upload.packet, -1);
  EXPECT_EQ(call.centre.faults_on_call, 0);
  EXPECT_FALSE(call.withhold_carrier);
}

TEST(CallLineTest, ALineSetsItsCallsDownloadRequestAndFaults) {
  // Options may be separated by several spaces or a tab, and a trailing carriage return is
  // ignored.
  ParsedCall parsed = ParseCallLine(
      Base(),
      "--send /s/17  --send-name NOWY.ZIP\t--blocks-per-packet 16 --upload-blocks 2 "
      "--request PREZES.PC --params 30 --short-packet 4:2 --silent-after 0 --silent-upload 0:3 "
      "--drop-download 7 --drop-upload 2 --no-carrier\r");
  ASSERT_TRUE(parsed.call) << parsed.error;
  const CallOptions& call = *parsed.call;
  EXPECT_EQ(call.send_file, "/s/17");
  EXPECT_EQ(call.centre.download_name, "NOWY.ZIP");
  EXPECT_EQ(call.centre.blocks_per_packet, 16);
  EXPECT_EQ(call.centre.upload_blocks, 2);
  EXPECT_EQ(call.centre.request_name, "PREZES.PC");
  EXPECT_EQ(call.centre.params, "30");
  EXPECT_EQ(call.centre.short_packet.packet, 4);
  EXPECT_EQ(call.centre.short_packet.times, 2);
  // A packet of 0 is a real setting, distinct from the -1 that marks no fault.
  EXPECT_EQ(call.centre.silent_after.packet, 0);
  EXPECT_EQ(call.centre.silent_upload.times, 3);
  EXPECT_EQ(call.centre.drop_download.packet, 7);
  EXPECT_EQ(call.centre.drop_upload.packet, 2);
  EXPECT_EQ(call.centre.corrupt_block.packet, -1) << "the command line's fault is not kept";
  EXPECT_TRUE(call.withhold_carrier);

  // --send-name alone renames the inherited body without naming a new file, and --send alone names
  // the download after the last component of its path.
  ParsedCall renamed = ParseCallLine(Base(), "--send-name ANDERE.ZIP");
  ASSERT_TRUE(renamed.call) << renamed.error;
  EXPECT_EQ(renamed.call->centre.download_name, "ANDERE.ZIP");
  EXPECT_EQ(renamed.call->centre.download, "ABC") << "the command line's file, renamed";
  ParsedCall named_by_file = ParseCallLine(Base(), "--send /s/CENA.ZIP");
  ASSERT_TRUE(named_by_file.call) << named_by_file.error;
  EXPECT_EQ(named_by_file.call->centre.download_name, "CENA.ZIP");
}

TEST(CallLineTest, RefusesWhatIsNoCallsOwnOrDoesNotFit) {
  // Options that belong to the whole run (--calls, --listen, --faults-on-call, --help) are refused
  // on a plan line, and so are malformed or oversized values.
  const std::vector<std::string> bad = {
      "--calls 3",  // the run's options stay on the command line
      "--listen 127.0.0.1:5000",
      "--faults-on-call 2",
      "--help",
      "--blocks-per-packet 0",
      "--drop-download x",
      "--nak-upload 1",  // K:T needed
      "--request",       // value missing
      "--request A-NAME-LONGER-THAN-20.ZIP",
      "--params " + std::string(72, 'p'),
      "--send /s/1 --send-name " + std::string(98, 'n'),
      "--frobnicate",
  };
  for (const std::string& line : bad) {
    ParsedCall parsed = ParseCallLine(Base(), line);
    EXPECT_FALSE(parsed.call) << line;
    EXPECT_FALSE(parsed.error.empty()) << line;
  }
  // A default SimOptions carries no download, so a rename has nothing to apply to and is refused.
  SimOptions without_file;
  EXPECT_FALSE(ParseCallLine(without_file, "--send-name X.ZIP").call) << "nothing to rename";
}

TEST(OptionsTest, HelpIsNoError) {
  // --help differs from an error only in that the error text is empty while no options are
  // returned.
  ParsedOptions parsed = ParseOptions({"--help"});
  EXPECT_FALSE(parsed.options);
  EXPECT_TRUE(parsed.error.empty());
}

}  // namespace
}  // namespace davrilon::linesim
