// The muxbridge program as a user runs it: a child process of the test, in
// the test's private namespaces, against the simulated daemon.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "program_run.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/hand_made_daemon.h"
#include "support/required_tool.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

using testing::ProgramResult;
using testing::ProgramRun;
using testing::RunProgram;

constexpr char kCli[] = MUXBRIDGE_CLI_PATH;

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// What answers at the daemon's path.
enum class Daemon { Absent, Stale, Hung, Forbidden, Running };

class CliTest : public ::testing::Test {
 protected:
  void ArrangeDaemon(Daemon daemon) {
    hung_.reset();
    simulator.Stop();
    unlink(kUsbmuxdSocketPath);  // a stale socket file too
    if (daemon == Daemon::Hung) {
      hung_.emplace(1);
      ASSERT_TRUE(hung_->ok());
      hung_->FillBacklog();
      return;
    }
    if (daemon == Daemon::Stale) {
      ASSERT_TRUE(testing::LeaveStaleDaemonSocket());
    } else if (daemon != Daemon::Absent) {
      ASSERT_TRUE(simulator.Start());
      if (daemon == Daemon::Forbidden) {
        ASSERT_EQ(chmod(kUsbmuxdSocketPath, 0), 0);
      }
    }
  }

  sim::UsbmuxdSimulator simulator;

 private:
  std::optional<testing::HandMadeDaemon> hung_;  // a daemon that never accepts
};

// One device: once it is in, the table is whole, whatever the settling
// time; the wait for it is long enough for any load.
TEST_F(CliTest, DevicesPrintsTheTableAsTextAndAsJson) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  // Quote, backslash, a control byte and a two-byte character; cut to the
  // table's 41 bytes in the middle of another two-byte character.
  simulator.AttachDevice("we\"ird\\\x01\xc3\xa9" + std::string(30, 'a') + "\xc3\xa9", 1234);
  ASSERT_TRUE(simulator.Start());

  ProgramResult text = RunProgram(kCli, {"devices", "-v", "--wait-ms", "600000"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string shown = "we\"ird\\\\\\x01\xc3\xa9" + std::string(30, 'a') + "\\xc3";
  EXPECT_EQ(text.out, "SERIAL" + std::string(shown.size() - 4, ' ') + "PRODUCT ID\n" + shown +
                          "  1234 (0x04d2)\n")
      << "log lines kept off the results";
  EXPECT_NE(text.err.find("[usbmuxd] Start listen thread"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("library " + Folder(kCli) + "/libmuxbridge.so.0"), std::string::npos)
      << "found next to the program: " << text.err;

  ProgramResult json = RunProgram(kCli, {"devices", "--json", "--wait-ms", "600000"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "") << "without --verbose the library's log goes nowhere";
  // An independent parser reads it back; its canonical form is compared.
  ProgramResult parsed = RunProgram(
      "/bin/sh", {"-c", "printf %s \"$1\" | python3 -c \"$2\"", "sh", json.out,
                  "import json, sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << json.out;
  EXPECT_EQ(parsed.out, "[{\"product_id\": 1234, \"serial\": \"we\\\"ird\\\\\\u0001\\u00e9" +
                            std::string(30, 'a') + "\\ufffd\"}]\n");
}

// A device attached between two reads of the table would show one entry
// twice and hide another; the table is read again instead.
TEST_F(CliTest, DevicesReadsATableThatChangedWhileReadAgain) {
  ASSERT_TRUE(simulator.Start());
  ProgramResult result = RunProgram(
      kCli, {"--library", MUXBRIDGE_SHIFTING_LIBRARY_PATH, "devices", "--wait-ms", "0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "SERIAL    PRODUCT ID\n"
            "SERIAL-A  4776 (0x12a8)\n"
            "SERIAL-B  4776 (0x12a8)\n"
            "SERIAL-C  4776 (0x12a8)\n");
}

TEST_F(CliTest, WatchReportsPresentDevicesThenEachAttachAndDetach) {
  int32_t first = simulator.AttachDevice("SERIAL-A", 4776);
  ASSERT_TRUE(simulator.Start());
  ProgramRun watch(kCli, {"watch", "--json"});
  ASSERT_TRUE(watch.WaitForStdoutLines(1)) << watch.Stderr();
  simulator.AttachDevice("SERIAL-B", 4779);
  ASSERT_TRUE(watch.WaitForStdoutLines(2)) << watch.Stdout();
  simulator.DetachDevice(first);
  ASSERT_TRUE(watch.WaitForStdoutLines(3)) << watch.Stdout();
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Finish(), 0);
  EXPECT_EQ(watch.Stdout(),
            "{\"event\": \"attached\", \"serial\": \"SERIAL-A\", \"product_id\": 4776}\n"
            "{\"event\": \"attached\", \"serial\": \"SERIAL-B\", \"product_id\": 4779}\n"
            "{\"event\": \"detached\", \"serial\": \"SERIAL-A\", \"product_id\": 4776}\n");
}

TEST_F(CliTest, WatchWaitsForADaemonThatIsNotRunningYet) {
  simulator.AttachDevice("SERIAL-A", 4776);
  ProgramRun watch(kCli, {"watch"});
  ASSERT_TRUE(testing::WaitUntil([&] { return LineCount(watch.Stderr()) == 1; }));
  EXPECT_NE(watch.Stderr().find(std::string("no socket at ") + kUsbmuxdSocketPath),
            std::string::npos);
  ASSERT_TRUE(simulator.Start());
  ASSERT_TRUE(watch.WaitForStdoutLines(1)) << watch.Stderr();
  EXPECT_EQ(watch.Stdout(), "attached SERIAL-A (product id 4776)\n");
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Finish(), 0);
}

TEST_F(CliTest, ForwardServesSeveralPairsAndReportsTheOneThatFails) {
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  simulator.policy().AddService(7778, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  testing::HeldPort taken(27017);
  ASSERT_NE(taken.port(), 0);

  ProgramRun forward(kCli, {"forward", "27015:7777", "27016:7778", "27017:7777"});
  // Once announced, a pair serves its clients.
  ASSERT_TRUE(forward.WaitForStdoutLines(2)) << forward.Stderr();
  for (uint16_t port : {27015, 27016}) {
    testing::TestClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.RoundTrip("bytes through " + std::to_string(port)));
  }
  sim::ServiceRecord record;
  EXPECT_TRUE(simulator.WaitForServiceRecord(7777, 0, record)) << "a connection through 27015";
  EXPECT_TRUE(simulator.WaitForServiceRecord(7778, 0, record)) << "a connection through 27016";
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Finish(), 0);
  EXPECT_EQ(forward.Stdout(),
            "forwarding 127.0.0.1:27015 to port 7777 of the first device\n"
            "forwarding 127.0.0.1:27016 to port 7778 of the first device\n");
  EXPECT_EQ(forward.Stderr(),
            "muxbridge: cannot forward 27017:7777: port 27017: Address already in use\n");
}

TEST_F(CliTest, ForwardEndsCleanlyOnEachStopSignal) {
  simulator.AttachDevice("SERIAL-Z");
  ASSERT_TRUE(simulator.Start());
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ProgramRun forward(kCli, {"forward", "27015:7777", "--device", "SERIAL-Z"});
    ASSERT_TRUE(forward.WaitForStdoutLines(1)) << forward.Stderr();
    forward.Signal(signal);
    EXPECT_EQ(forward.Finish(), 0) << "signal " << signal;
    EXPECT_EQ(forward.Stdout(), "forwarding 127.0.0.1:27015 to port 7777 of device SERIAL-Z\n");
    testing::TestClient client;
    EXPECT_FALSE(client.Connect(27015)) << "the proxy was shut down";
  }
}

TEST_F(CliTest, ForwardSaysThatTheNamedDeviceIsNotAttached) {
  simulator.AttachDevice("SERIAL-A");
  ASSERT_TRUE(simulator.Start());
  ProgramRun forward(kCli, {"forward", "27015:7777", "--device", "NOPE"});
  ASSERT_TRUE(testing::WaitUntil([&] { return LineCount(forward.Stderr()) == 1; }));
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Finish(), 0);
  EXPECT_EQ(forward.Stdout(), "forwarding 127.0.0.1:27015 to port 7777 of device NOPE\n");
  EXPECT_EQ(forward.Stderr(),
            "muxbridge: device NOPE is not attached; clients are refused until it is\n");
}

// Each failure: one line on standard error with the reason, status 1.
TEST_F(CliTest, FailuresExitOneWithTheReason) {
  struct Case {
    Daemon daemon;
    std::vector<std::string> arguments;
    std::string reason;
  };
  const std::string at = std::string(" at ") + kUsbmuxdSocketPath;
  const Case cases[] = {
      {Daemon::Absent, {"devices"}, "cannot reach usbmuxd: no socket" + at},
      {Daemon::Stale, {"devices"}, "cannot reach usbmuxd: connection refused" + at},
      {Daemon::Hung, {"devices"}, "cannot reach usbmuxd: not accepting connections" + at},
      {Daemon::Forbidden, {"devices"}, "cannot reach usbmuxd: permission denied" + at},
      // Waiting for the daemon cannot mend that.
      {Daemon::Forbidden, {"watch"}, "cannot reach usbmuxd: permission denied" + at},
      {Daemon::Forbidden, {"forward", "27015:7777"}, "cannot reach usbmuxd: permission denied" + at},
      {Daemon::Running, {"forward", "27017:7777"}, "port 27017: Address already in use"},
      {Daemon::Running, {"--library", "/nonexistent/libmuxbridge.so", "devices"},
       "cannot load libmuxbridge: /nonexistent/libmuxbridge.so"},
  };
  testing::HeldPort taken(27017);
  ASSERT_NE(taken.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ArrangeDaemon(c.daemon);
    ProgramResult result =
        RunProgram(kCli, c.arguments, c.daemon == Daemon::Forbidden);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// The program alone in a folder finds the library on the loader's search
// path or nowhere: a file found there that cannot be loaded keeps the
// loader's reason.
TEST(CliLibraryTest, SearchedLibraryThatCannotBeLoadedKeepsTheLoadersReason) {
  struct Case {
    const char* found;  // the bytes of the file found on the search path
    const char* reason;
  };
  const Case cases[] = {
      {nullptr, "cannot load libmuxbridge: cannot find libmuxbridge.so.0 next to the program"},
      {"too short for a library", "cannot load libmuxbridge: /run/search/libmuxbridge.so.0: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> script = {
        "-c",
        "rm -rf /run/alone /run/search && mkdir /run/alone /run/search && cp \"$1\" /run/alone/ &&"
        " if [ $# -gt 1 ]; then printf %s \"$2\" >/run/search/libmuxbridge.so.0; fi &&"
        " LD_LIBRARY_PATH=/run/search exec /run/alone/muxbridge devices",
        "sh", kCli};
    if (c.found != nullptr) script.push_back(c.found);
    ProgramResult result = RunProgram("/bin/sh", script);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
}

TEST(CliUsageTest, UsageErrorsExitTwoAndNameTheArgument) {
  struct Case {
    std::vector<std::string> arguments;
    const char* named;
  };
  const Case usageErrors[] = {
      {{"forward", "0:7777"}, "'0:7777'"},
      {{"forward", "27015"}, "'27015'"},
      {{"forward", "27015:70000"}, "'27015:70000'"},
      {{"forward", "27015:7777", "--seconds", "1"}, "'--seconds'"},
      {{"forward", "27015:7777", "27015:8888"}, "'27015:8888'"},
      {{"forward"}, "LOCAL:DEVICE"},
      {{"forward", "27015:7777", "--device"}, "--device"},
      {{"devices", "--wait-ms", "1.5"}, "'1.5'"},
      {{"devices", "extra"}, "'extra'"},
      {{"--json", "devices"}, "'--json' belongs after the command (devices, watch)"},
      {{"frobnicate"}, "'frobnicate'"},
      {{"--library"}, "--library"},
      {{}, "no command"},
  };
  for (const Case& c : usageErrors) {
    ProgramResult result = RunProgram(kCli, c.arguments);
    SCOPED_TRACE(result.err);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(LineCount(result.err), 1u);
    EXPECT_NE(result.err.find(c.named), std::string::npos);
    EXPECT_EQ(result.out, "");
  }
}

TEST(CliUsageTest, HelpAndVersionGoToStandardOutput) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::string start;
  };
  const Case cases[] = {
      {kCli, {"--help"}, "Usage: muxbridge [OPTION]... COMMAND"},
      {kCli, {"forward", "--help"}, "Usage: muxbridge forward LOCAL:DEVICE"},
      {kCli, {"devices", "-h"}, "Usage: muxbridge devices"},
      {kCli, {"--version"}, std::string("muxbridge ") + MUXBRIDGE_VERSION + "\n"},
      {MUXBRIDGE_SIM_PATH, {"--version"}, std::string("muxbridge-sim ") + MUXBRIDGE_VERSION + "\n"},
  };
  for (const Case& c : cases) {
    ProgramResult result = RunProgram(c.program, c.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(c.start, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace muxbridge
