// The muxbridge-sim command as a person drives it: live control seen by the
// library's device table, and its care for a path that is served already.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "simulator/device_profile.h"
#include "simulator/request_builder.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/child_process.h"
#include "testing/hand_made_daemon.h"
#include "testing/log_capture.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"
#include "usbmux/lockdown_frame.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge::testing {
namespace {

constexpr char kDaemonPath[] = "/var/run/usbmuxd";
constexpr char kControlPath[] = "/run/muxbridge-sim-control";

class ToolTest : public ::testing::Test {
 protected:
  void TearDown() override { listener_.Stop(); }

  // Starts muxbridge-sim with `arguments` (through the command `wrapper`,
  // if any); true once it serves.
  bool StartSimulator(std::vector<std::string> arguments,
                      const std::vector<std::string>& wrapper = {}) {
    arguments.insert(arguments.begin(), MUXBRIDGE_SIM_PATH);
    arguments.insert(arguments.begin(), wrapper.begin(), wrapper.end());
    return sim_.Start(arguments) && sim_.WaitForLine(std::string("simulator ready on ") +
                                                     kDaemonPath + ", control on " + kControlPath);
  }
  // One command on standard input; its reply line.
  std::string Command(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(sim_.Write(line + "\n"));
    while (sim_.ReadLine(reply)) {
      if (reply.rfind("ok", 0) == 0 || reply.rfind("error: ", 0) == 0) return reply;
    }
    return "no reply";
  }
  bool WaitForCount(int32_t count) {
    return WaitUntil([&] { return devices_.Count() == count; });
  }

  LogCapture log_;
  ChildProcess sim_;
  // The library's device table, fed by a listener of its own.
  Mutex listenerLock_;
  Mutex devicesLock_;
  DeviceRegistry devices_{devicesLock_};
  DeviceListener listener_{listenerLock_, devices_};
};

TEST_F(ToolTest, LiveControlIsSeenByTheLibrarysDeviceTable) {
  ASSERT_TRUE(StartSimulator({"--control", kControlPath, "--device", "FIRST"}));
  listener_.Start();
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(Command("attach SECOND:4779"), "ok attached 2 SECOND 4779 usb");
  ASSERT_TRUE(WaitForCount(2));
  EXPECT_EQ(Command("attach SECOND"), "error: SECOND is attached already (usb)");
  EXPECT_EQ(Command("detach FIRST"), "ok detached 1 FIRST 4776 usb");
  ASSERT_TRUE(WaitForCount(1));
  EXPECT_EQ(Command("detach FIRST"), "error: no device FIRST");

  // The library reconnects and learns the new number.
  EXPECT_EQ(Command("restart"), "ok restarted, 1 device(s) numbered from 1");
  EXPECT_TRUE(log_.WaitForLine("[usbmuxd] Attached: 1 SECOND"));
  EXPECT_EQ(Command("list"), "ok 1 device(s): 1 SECOND 4779 usb");
  EXPECT_EQ(Command("fly away").rfind("error: unknown command \"fly away\"", 0), 0u);
  EXPECT_EQ(Command("attach A B"), "error: unknown connection type B (usb or network)");
  EXPECT_EQ(Command("list all"), "error: list takes no argument");

  // End of input is no quit: the control socket still answers, and quits.
  sim_.CloseInput();
  EXPECT_EQ(ConverseOnUnixSocket(kControlPath, "list\n"), "ok 1 device(s): 1 SECOND 4779 usb\n");
  // No line end is needed after the last line.
  EXPECT_EQ(ConverseOnUnixSocket(kControlPath, "quit"), "ok quitting\n");
  EXPECT_EQ(sim_.Wait(), 0);
  EXPECT_NE(access(kDaemonPath, F_OK), 0);
  EXPECT_NE(access(kControlPath, F_OK), 0);
}

TEST_F(ToolTest, LeavesAServedPathAndFilesNotItsOwnAlone) {
  {
    // Another daemon serves the path: refused, and that daemon still serves.
    sim::UsbmuxdSimulator first;
    ASSERT_TRUE(first.Start());
    ChildProcess second;
    ASSERT_TRUE(second.Start({MUXBRIDGE_SIM_PATH}));
    EXPECT_EQ(second.ReadErrors(),
              std::string("muxbridge-sim: a daemon is already serving ") + kDaemonPath + "\n");
    EXPECT_EQ(second.Wait(), 1);
    listener_.Start();
    EXPECT_TRUE(first.WaitForListeners(1));
    listener_.Stop();
  }

  // A socket file nobody answers on is stale and replaced.
  int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kDaemonPath);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(stale);
  ASSERT_TRUE(StartSimulator({"--control", kControlPath}));

  // Its file replaced by another daemon's while it runs: kept at its exit.
  ASSERT_EQ(unlink(kDaemonPath), 0);
  {
    HandMadeDaemon other(1);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(Command("quit"), "ok quitting");
    EXPECT_EQ(sim_.Wait(), 0);
    struct stat file;
    EXPECT_EQ(stat(kDaemonPath, &file), 0);
  }
  EXPECT_NE(access(kDaemonPath, F_OK), 0);
}

// The daemon on TCP only, with a network device from the command line: what
// a client of a remote host's daemon meets.
TEST_F(ToolTest, ServesTcpOnlyWithANetworkDevice) {
  ASSERT_TRUE(sim_.Start({MUXBRIDGE_SIM_PATH, "--no-socket", "--listen-tcp", "127.0.0.1:0",
                          "--network-device", "NET-1:0x12a9=192.0.2.9"}));
  EXPECT_TRUE(sim_.WaitForLine("device 1 NET-1 4777 network 192.0.2.9"));
  std::string line;
  const std::string ready = "simulator ready on 127.0.0.1:";
  while (sim_.ReadLine(line) && line.rfind(ready, 0) != 0) {
  }
  ASSERT_EQ(line.rfind(ready, 0), 0u) << line;
  EXPECT_NE(access(kDaemonPath, F_OK), 0);
  TestClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(line.substr(ready.size())))));
  const std::vector<unsigned char> request =
      sim::Packet(sim::PlistText(sim::MessageTypePair("ListDevices")), 1);
  ASSERT_TRUE(client.Send(request.data(), request.size()));
  const std::string head = client.Receive(16);
  ASSERT_EQ(head.size(), 16u);
  const UsbmuxdPacket header =
      UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(head.data()));
  const std::string reply = client.Receive(header.length - 16);
  EXPECT_NE(reply.find("<string>NET-1</string>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("<string>Network</string>"), std::string::npos) << reply;
  EXPECT_EQ(Command("quit"), "ok quitting");
  EXPECT_EQ(sim_.Wait(), 0);
}

// A tunnel through the program to `port` of device 1; none when refused.
UniqueFd Tunnel(uint16_t port) {
  const StopFlag never;
  std::string error;
  UniqueFd fd = testing::ConnectUnix(kUsbmuxdSocketPath);
  if (!fd.valid() || !SendRequest(fd.get(), MakeConnectRequest(1, port), 1, never, error) ||
      !ReadResult(fd.get(), 1, never, error)) {
    return UniqueFd();
  }
  return fd;
}

// Up to `size` bytes, until end of stream or 10 s without any.
std::string ReadUntilEnd(int fd, size_t size) {
  std::string got;
  char buffer[256];
  pollfd entry{fd, POLLIN, 0};
  while (got.size() < size && poll(&entry, 1, 10000) == 1) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Device settings, services and the client limit as the command line
// gives them reach the running daemon.
TEST_F(ToolTest, DeviceSettingsServicesAndTheClientLimitFromTheCommandLine) {
  ASSERT_TRUE(StartSimulator({"--control", kControlPath, "--device",
                              "TOOL-0001 name=\"Anna's phone\" version=18.1", "--service",
                              "7000=serial", "--max-clients", "1"}));
  {
    UniqueFd serial = Tunnel(7000);
    ASSERT_TRUE(serial.valid());
    EXPECT_EQ(ReadUntilEnd(serial.get(), 64), "TOOL-0001\n");
  }
  ASSERT_TRUE(sim_.WaitForLine("connection 1: serial port 7000 finished: 10 bytes"));

  // The limit counts the serial's connection until its thread is done.
  UniqueFd lockdown;
  ASSERT_TRUE(WaitUntil([&] {
    lockdown = Tunnel(sim::kLockdownPort);
    return lockdown.valid();
  }));
  const StopFlag never;
  std::string error;
  for (const auto& [key, value] :
       {std::pair{"DeviceName", "Anna's phone"}, std::pair{"ProductVersion", "18.1"}}) {
    PlistDict request;
    request.SetString("Request", "GetValue");
    request.SetString("Key", key);
    ASSERT_TRUE(SendLockdownMessage(lockdown.get(), request, never, error)) << error;
    PlistDict answer;
    ASSERT_TRUE(ReadLockdownMessage(lockdown.get(), answer, never, error)) << error;
    std::string got;
    EXPECT_TRUE(answer.GetString("Value", got));
    EXPECT_EQ(got, value);
  }
  // The tunnel is the one client the limit allows: another is closed at
  // once (one that is served waits for its request).
  UniqueFd refused = testing::ConnectUnix(kUsbmuxdSocketPath);
  ASSERT_TRUE(refused.valid());
  pollfd entry{refused.get(), POLLIN, 0};
  char byte;
  EXPECT_EQ(poll(&entry, 1, 10000), 1);
  EXPECT_EQ(recv(refused.get(), &byte, 1, 0), 0);
  lockdown.reset();
  EXPECT_EQ(Command("quit"), "ok quitting");
  EXPECT_EQ(sim_.Wait(), 0);
}

// Started with `option` and `value`, the program says `reason` and the
// usage line on standard error and exits with status 2.
void ExpectUsageError(ChildProcess& sim, const std::string& option, const std::string& value,
                      const std::string& reason) {
  ASSERT_TRUE(sim.Start({MUXBRIDGE_SIM_PATH, option, value}));
  EXPECT_EQ(sim.ReadErrors(), "muxbridge-sim: " + reason +
                                  "\n"
                                  "muxbridge-sim --help lists the options\n");
  EXPECT_EQ(sim.Wait(), 2);
}

TEST_F(ToolTest, ABadSerialIsAUsageErrorQuotedEscaped) {
  ExpectUsageError(sim_, "--device", "A\x1b[2J",
                   "bad value for --device: A\\x1B[2J (serial \"A\\x1B[2J\": holds a control "
                   "character or is not UTF-8)");
}

TEST_F(ToolTest, ABadNetworkAddressIsAUsageError) {
  ExpectUsageError(sim_, "--network-device", "NET-1=192.0.2",
                   "bad value for --network-device: NET-1=192.0.2 (bad network address "
                   "\"192.0.2\" (IPv4, or IPv6 with an optional %SCOPE number))");
}

struct StopCase {
  const char* name;
  int signal;
  bool inputClosed;  // started with no standard input at all
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ToolStopTest : public ToolTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ToolStopTest, EndsCleanlyOnTheSignal) {
  std::vector<std::string> wrapper;
  if (GetParam().inputClosed) {
    // Then a descriptor it opens could take number 0 and be read as input.
    wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-"};
  }
  ASSERT_TRUE(StartSimulator({"--control", kControlPath}, wrapper));
  if (GetParam().inputClosed) {
    // Nothing the simulator opens takes the place of standard input.
    char target[64] = {};
    const std::string input = "/proc/" + std::to_string(sim_.pid()) + "/fd/0";
    EXPECT_GT(readlink(input.c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
  }
  ASSERT_EQ(kill(sim_.pid(), GetParam().signal), 0);
  EXPECT_TRUE(
      sim_.WaitForLine("simulator stopped (signal " + std::to_string(GetParam().signal) + ")"));
  EXPECT_EQ(sim_.Wait(), 0);
  EXPECT_NE(access(kDaemonPath, F_OK), 0);
  EXPECT_NE(access(kControlPath, F_OK), 0);
  EXPECT_NE(access((std::string(kDaemonPath) + ".lock").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolStopTest,
                         ::testing::Values(StopCase{"Interrupt", SIGINT, false},
                                           StopCase{"Terminate", SIGTERM, false},
                                           StopCase{"HangUp", SIGHUP, false},
                                           StopCase{"TerminateWithInputClosed", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace muxbridge::testing
