// The muxbridge program as a user runs it: a child process of the test, in
// the test's private namespaces, against the simulated daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "program_run.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/required_tool.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace muxbridge {
namespace {

using testing::ProgramResult;
using testing::ProgramRun;
using testing::RunProgram;

constexpr char kCli[] = MUXBRIDGE_CLI_PATH;
constexpr char kDaemonPath[] = "/var/run/usbmuxd";

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A TCP socket that holds 127.0.0.1:`port` (listening) until destroyed.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    held_ = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, 1) == 0;
  }
  ~HeldPort() { close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// What answers at the daemon's path.
enum class Daemon { Absent, Stale, Forbidden, Running };

class CliTest : public ::testing::Test {
 protected:
  void ArrangeDaemon(Daemon daemon) {
    simulator.Stop();  // removes the socket file
    if (daemon == Daemon::Stale) {
      // A socket file that nothing accepts on any more.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, kDaemonPath);
      ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      close(fd);
    } else if (daemon != Daemon::Absent) {
      ASSERT_TRUE(simulator.Start());
      if (daemon == Daemon::Forbidden) {
        ASSERT_EQ(chmod(kDaemonPath, 0), 0);
      }
    }
  }

  sim::UsbmuxdSimulator simulator;
};

TEST_F(CliTest, DevicesPrintsTheTableAsTextAndAsJson) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  simulator.AttachDevice("SERIAL-A", 4776);
  // Quote, backslash and a control byte; and a serial cut to the table's 41
  // bytes in the middle of a two-byte character.
  simulator.AttachDevice("we\"ird\\\x01\xc3\xa9", 1234);
  simulator.AttachDevice(std::string(40, 'a') + "\xc3\xa9", 5);
  ASSERT_TRUE(simulator.Start());

  ProgramResult text = RunProgram(kCli, {"devices", "-v"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find("[usbmuxd]"), std::string::npos) << "log lines kept off the results";
  EXPECT_NE(text.out.find("\nSERIAL-A  "), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("[usbmuxd] Start listen thread"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("library " + Folder(kCli) + "/libmuxbridge.so.0"), std::string::npos)
      << "found next to the program: " << text.err;

  ProgramResult json = RunProgram(kCli, {"devices", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.err, "") << "without --verbose the library's log goes nowhere";
  // An independent parser reads it back; its canonical form is compared.
  ProgramResult parsed = RunProgram(
      "/bin/sh", {"-c", "printf %s \"$1\" | python3 -c \"$2\"", "sh", json.out,
                  "import json, sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << json.out;
  EXPECT_EQ(parsed.out,
            "[{\"product_id\": 4776, \"serial\": \"SERIAL-A\"}, "
            "{\"product_id\": 5, \"serial\": \"" + std::string(40, 'a') + "\\ufffd\"}, "
            "{\"product_id\": 1234, \"serial\": \"we\\\"ird\\\\\\u0001\\u00e9\"}]\n");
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
  EXPECT_NE(watch.Stderr().find("no socket at /var/run/usbmuxd"), std::string::npos);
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
  HeldPort taken(27017);
  ASSERT_TRUE(taken.held());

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

// Each failure: one line on standard error with the reason, status 1.
TEST_F(CliTest, FailuresExitOneWithTheReason) {
  struct Case {
    Daemon daemon;
    std::vector<std::string> arguments;
    const char* reason;
  };
  const Case cases[] = {
      {Daemon::Absent, {"devices"}, "cannot reach usbmuxd: no socket at /var/run/usbmuxd"},
      {Daemon::Stale, {"devices"}, "cannot reach usbmuxd: connection refused at /var/run/usbmuxd"},
      {Daemon::Forbidden, {"devices"}, "cannot reach usbmuxd: permission denied at /var/run/usbmuxd"},
      {Daemon::Running, {"forward", "27017:7777"}, "port 27017: Address already in use"},
      {Daemon::Running, {"--library", "/nonexistent/libmuxbridge.so", "devices"},
       "cannot load libmuxbridge: /nonexistent/libmuxbridge.so"},
  };
  HeldPort taken(27017);
  ASSERT_TRUE(taken.held());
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
