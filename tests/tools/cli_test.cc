// The muxbridge program as a user runs it: a child process of the test, in
// the test's private namespaces, against the simulated daemon.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/required_tool.h"
#include "testing/child_process.h"
#include "testing/hand_made_daemon.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/usbmux_protocol.h"

namespace muxbridge {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ProgramResult;

// A program started when made, with no standard input.
class ProgramRun : public ChildProcess {
 public:
  ProgramRun(const std::string& program, std::vector<std::string> arguments,
             bool withoutCapabilities = false) {
    arguments.insert(arguments.begin(), program);
    ChildOptions options = ChildOptions::WithoutInput();
    options.withoutCapabilities = withoutCapabilities;
    EXPECT_TRUE(Start(arguments, options)) << program;
  }
};

// `program` with `arguments`, run to its end with no standard input.
ProgramResult RunProgram(const std::string& program, std::vector<std::string> arguments,
                         bool withoutCapabilities = false) {
  arguments.insert(arguments.begin(), program);
  ChildOptions options = ChildOptions::WithoutInput();
  options.withoutCapabilities = withoutCapabilities;
  return testing::RunProgram(arguments, options);
}

constexpr char kCli[] = MUXBRIDGE_CLI_PATH;
constexpr char kVariable[] = "USBMUXD_SOCKET_ADDRESS";

size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string AsciiLowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The program run with `variable` as the daemon's address ("" for none).
std::vector<std::string> WithVariable(const std::string& variable,
                                      std::vector<std::string> arguments) {
  std::vector<std::string> command = {"-u", kVariable};
  if (!variable.empty()) command = {std::string(kVariable) + "=" + variable};
  command.push_back(kCli);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

ProgramResult RunWithVariable(const std::string& variable, std::vector<std::string> arguments) {
  return RunProgram("/usr/bin/env", WithVariable(variable, std::move(arguments)));
}

// The device numbers of the "Connect" requests `daemon` received, in order.
std::vector<int32_t> ConnectedDevices(const sim::UsbmuxdSimulator& daemon) {
  const std::regex number("<key>DeviceID</key>\\s*<integer>(\\d+)</integer>");
  std::vector<int32_t> devices;
  for (const sim::RecordedPacket& packet : daemon.ReceivedPackets()) {
    std::smatch match;
    const std::string body(packet.body.begin(), packet.body.end());
    if (packet.messageType == "Connect" && std::regex_search(body, match, number)) {
      devices.push_back(std::stoi(match[1]));
    }
  }
  return devices;
}

// A client of a forwarded port on any loopback address, reading with a
// deadline.
class Client {
 public:
  Client(const std::string& host, uint16_t port) {
    fd_ = testing::ConnectTcp(host, port);
    timeval timeout{10, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool connected() const { return fd_.valid(); }
  bool Send(const std::string& bytes) {
    return send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void EndSending() { shutdown(fd_.get(), SHUT_WR); }
  // Up to `size` bytes, fewer at the end of the stream or the deadline.
  std::string Receive(size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      const ssize_t n = recv(fd_.get(), buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  bool RoundTrip(const std::string& bytes) { return Send(bytes) && Receive(bytes.size()) == bytes; }

 private:
  UniqueFd fd_;
};

// A device's service that answers one request after thinking: reads up to
// the request's blank line, waits `think`, answers and ends the connection.
class AnsweringServer {
 public:
  AnsweringServer(std::string answer, std::chrono::milliseconds think) {
    listener_ = SocketCreateTcp();
    port_ = testing::FreeLoopbackPort();
    if (!SocketBindAddress(listener_.get(), "127.0.0.1", port_) ||
        !SocketListen(listener_.get(), 1))
      port_ = 0;
    thread_ = std::thread([this, answer, think] {
      UniqueFd fd = SocketAccept(listener_.get());
      std::string request;
      char buffer[256];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(think);  // the device at work, not a synchronisation
      send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~AnsweringServer() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A FIFO the test holds open without reading it (until Take): a program
// writing into it stalls once its small buffer is full, as it does when
// its reader stops reading.
class StalledPipe {
 public:
  explicit StalledPipe(std::string path) : path_(std::move(path)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    fd_.reset(open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_EQ(fcntl(fd_.get(), F_SETPIPE_SZ, kSize), kSize);
  }
  ~StalledPipe() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Fills it up with `filler` bytes (no line end): no room is left.
  void Fill(char filler) {
    const std::string bytes(kSize, filler);
    while (write(fd_.get(), bytes.data(), bytes.size()) > 0) {
    }
  }
  // What it holds now, which makes room again.
  std::string Take() {
    std::string taken;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd_.get(), buffer, sizeof buffer)) > 0) taken.append(buffer, n);
    return taken;
  }

  static constexpr int kSize = 4096;

 private:
  std::string path_;
  UniqueFd fd_;
};

// The descriptors process `pid` holds open.
int DescriptorsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), closedir);
  int count = 0;
  while (folder && readdir(folder.get()) != nullptr) ++count;
  return count - 2;  // "." and ".."
}

// Whether a thread of process `pid` sleeps in a write to a pipe, waiting
// for room.
bool BlockedWritingToAPipe(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(tasks.c_str()), closedir);
  if (!folder) return false;
  while (const dirent* task = readdir(folder.get())) {
    std::ifstream wchan(tasks + "/" + task->d_name + "/wchan");
    std::string function;
    if (std::getline(wchan, function) && function.find("pipe_write") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What answers at the daemon's path.
enum class Daemon { Absent, Stale, Hung, Forbidden, Silent, Closing, Running };

class CliTest : public ::testing::Test {
 protected:
  void ArrangeDaemon(Daemon daemon) {
    hung_.reset();
    simulator.Stop();
    simulator.policy().SetNeverReply("ListDevices", daemon == Daemon::Silent);
    simulator.policy().SetCloseInsteadOfReply("ListDevices", daemon == Daemon::Closing);
    unlink(kUsbmuxdSocketPath);  // a stale socket file too
    if (daemon == Daemon::Hung) {
      hung_.emplace(1);
      ASSERT_TRUE(hung_->ok());
      hung_->FillBacklog();
    } else if (daemon == Daemon::Stale) {
      ASSERT_TRUE(testing::LeaveStaleDaemonSocket());
    } else if (daemon != Daemon::Absent) {
      ASSERT_TRUE(simulator.Start());
      if (daemon == Daemon::Forbidden) {
        ASSERT_EQ(chmod(kUsbmuxdSocketPath, 0), 0);
      }
    }
  }

  // A device reached over USB and over the network, under two numbers.
  std::pair<int32_t, int32_t> AttachBothWays(const std::string& serial) {
    const int32_t usb = simulator.AttachDevice(serial);
    const int32_t network = simulator.AttachDevice(
        sim::DeviceToAttach{serial, 4776, sim::ConnectionType::Network, "192.0.2.7"});
    return {usb, network};
  }

  sim::UsbmuxdSimulator simulator;

 private:
  std::optional<testing::HandMadeDaemon> hung_;  // a daemon that never accepts
};

// A JSON text as python reads it back, canonical, every "location_id"
// (the simulator's own numbering) shown as "L".
std::string CanonicalJson(const std::string& json) {
  ProgramResult parsed = RunProgram(
      "/bin/sh", {"-c", "printf %s \"$1\" | python3 -c \"$2\"", "sh", json,
                  "import json, sys\n"
                  "rows = json.load(sys.stdin)\n"
                  "for row in rows:\n"
                  "  if isinstance(row.get('location_id'), int): row['location_id'] = 'L'\n"
                  "print(json.dumps(rows, sort_keys=True))"});
  EXPECT_EQ(parsed.status, 0) << parsed.err << json;
  return parsed.out;
}

// Every connection of every device, at once and exactly; texts from the
// daemon cannot drive a terminal nor break the JSON.
TEST_F(CliTest, DevicesPrintsEachConnectionAsTextAndAsJson) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  // Quote, backslash, a control byte, a C1 control, a stray UTF-8
  // continuation byte and a two-byte character.
  const std::string weird = "we\"ird\\\x01\xc2\x85\xa9\xc3\xa9";
  simulator.AttachDevice(
      sim::DeviceToAttach{.serial = weird, .productId = 1234, .serialAsGiven = true});
  AttachBothWays("TWO-WAY");
  simulator.AttachDevice(
      sim::DeviceToAttach{"NET-ONLY", 4779, sim::ConnectionType::Network, "fe80::1%4"});
  ASSERT_TRUE(simulator.Start());

  ProgramResult text = RunProgram(kCli, {"devices"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string shown = "we\"ird\\\\\\x01\\xc2\\x85\\xa9\xc3\xa9";
  const std::string pad(shown.size() - 8, ' ');
  EXPECT_EQ(text.out, "SERIAL    " + pad + "PRODUCT ID     CONNECTION\n" + "NET-ONLY  " + pad +
                          "4779 (0x12ab)  Network fe80::1%4\n" + "TWO-WAY   " + pad +
                          "4776 (0x12a8)  USB\n" + "TWO-WAY   " + pad +
                          "4776 (0x12a8)  Network 192.0.2.7\n" + shown + "  1234 (0x04d2)  USB\n");
  EXPECT_EQ(text.err, "");

  ProgramResult json = RunProgram(kCli, {"devices", "--json"});
  EXPECT_EQ(json.status, 0);
  const std::string usb = "\"connection_speed\": 480000000, \"connection_type\": \"USB\", ";
  const std::string weirdJson = "we\\\"ird\\\\\\u0001\\u0085\\ufffd\\u00e9";
  EXPECT_EQ(CanonicalJson(json.out),
            "[{\"connection_type\": \"Network\", \"device_id\": 4, \"network_address\": "
            "\"fe80::1%4\", \"product_id\": 4779, \"serial\": \"NET-ONLY\", \"udid\": "
            "\"NET-ONLY\"}, {" +
                usb +
                "\"device_id\": 2, \"location_id\": \"L\", \"product_id\": 4776, "
                "\"serial\": \"TWO-WAY\", \"udid\": \"TWO-WAY\"}, {\"connection_type\": "
                "\"Network\", \"device_id\": 3, \"network_address\": \"192.0.2.7\", "
                "\"product_id\": 4776, \"serial\": \"TWO-WAY\", \"udid\": \"TWO-WAY\"}, {" +
                usb + "\"device_id\": 1, \"location_id\": \"L\", \"product_id\": 1234, " +
                "\"serial\": \"" + weirdJson + "\", \"udid\": \"" + weirdJson + "\"}]\n");
}

// One exchange answers at once, with no listener; --wait-ms waits for a
// device that comes later.
TEST_F(CliTest, DevicesAnswersAtOnceAndWaitsOnlyWhenAsked) {
  ASSERT_TRUE(simulator.Start());
  ProgramResult none = RunProgram(kCli, {"devices"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no devices attached\n");
  auto requests = [&](const std::string& type) {
    const auto packets = simulator.ReceivedPackets();
    return std::count_if(packets.begin(), packets.end(),
                         [&](const sim::RecordedPacket& p) { return p.messageType == type; });
  };
  EXPECT_EQ(requests("ListDevices"), 1);
  EXPECT_EQ(requests("Listen"), 0);

  ProgramRun waiting(kCli, {"devices", "--wait-ms", "600000"});
  // Attached once the program listens, after its first answer had none.
  ASSERT_TRUE(testing::WaitUntil([&] { return requests("Listen") == 1; }));
  simulator.AttachDevice("LATE-1");
  EXPECT_EQ(waiting.Wait(), 0) << waiting.Errors();
  EXPECT_EQ(waiting.Output().rfind("SERIAL", 0), 0u);
  EXPECT_NE(waiting.Output().find("\nLATE-1  "), std::string::npos) << waiting.Output();
}

// A serial of 24 hex digits is shown as other tools print it, with a dash
// after the eighth; JSON gives that form and the daemon's text.
TEST_F(CliTest, TwentyFourDigitSerialsAreShownDashed) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  struct Case {
    const char* serial;  // as the daemon gives it
    const char* shown;
  };
  const Case cases[] = {
      {"00008030001A35E22E38802E", "00008030-001A35E22E38802E"},
      {"0123456789abcdef01234567", "01234567-89abcdef01234567"},
      {"00008030-001A35E22E38802F", "00008030-001A35E22E38802F"},
      {"00008030001A35E22E38802EF", "00008030001A35E22E38802EF"},  // 25 digits
      {"00008030001A35E22E38802G", "00008030001A35E22E38802G"},    // not hex
  };
  for (const Case& c : cases) simulator.AttachDevice(c.serial);
  ASSERT_TRUE(simulator.Start());
  ProgramRun watch(kCli, {"watch"});
  ProgramResult text = RunProgram(kCli, {"devices"});
  ProgramResult json = RunProgram(kCli, {"devices", "--json"});
  ASSERT_TRUE(watch.WaitForOutputLines(std::size(cases))) << watch.Errors();
  ProgramResult pairs =
      RunProgram("/bin/sh", {"-c", "printf %s \"$1\" | python3 -c \"$2\"", "sh", json.out,
                             "import json, sys\n"
                             "for row in json.load(sys.stdin): print(row['serial'], row['udid'])"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_NE(text.out.find(std::string("\n") + c.shown + "  "), std::string::npos) << text.out;
    EXPECT_NE(watch.Output().find(std::string(" attached ") + c.shown + " ("), std::string::npos)
        << watch.Output();
    EXPECT_NE(pairs.out.find(std::string(c.serial) + " " + c.shown + "\n"), std::string::npos)
        << pairs.out << pairs.err;
  }
}

// Characters that reorder, hide or break what a terminal shows are
// escaped wherever a text from outside is written: results, the program's
// messages and the library's log lines. Others pass.
TEST_F(CliTest, FormatCharactersReachNoTerminalRaw) {
  struct Case {
    const char* character;  // UTF-8
    const char* shown;      // null: as it is
  };
  const Case cases[] = {
      {"\xc2\x85", "\\xc2\\x85"},                    // U+0085, a C1 control
      {"\xc2\xad", "\\xc2\\xad"},                    // U+00AD
      {"\xd8\x80", "\\xd8\\x80"},                    // U+0600
      {"\xd8\x85", "\\xd8\\x85"},                    // U+0605
      {"\xd8\x9c", "\\xd8\\x9c"},                    // U+061C
      {"\xdb\x9d", "\\xdb\\x9d"},                    // U+06DD
      {"\xdc\x8f", "\\xdc\\x8f"},                    // U+070F
      {"\xe1\xa0\x8e", "\\xe1\\xa0\\x8e"},           // U+180E
      {"\xe2\x80\x8b", "\\xe2\\x80\\x8b"},           // U+200B
      {"\xe2\x80\x8f", "\\xe2\\x80\\x8f"},           // U+200F
      {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},           // U+2028, line separator
      {"\xe2\x80\xa9", "\\xe2\\x80\\xa9"},           // U+2029, paragraph separator
      {"\xe2\x80\xaa", "\\xe2\\x80\\xaa"},           // U+202A
      {"\xe2\x80\xae", "\\xe2\\x80\\xae"},           // U+202E, right-to-left override
      {"\xe2\x81\xa0", "\\xe2\\x81\\xa0"},           // U+2060
      {"\xe2\x81\xa4", "\\xe2\\x81\\xa4"},           // U+2064
      {"\xe2\x81\xa6", "\\xe2\\x81\\xa6"},           // U+2066
      {"\xe2\x81\xaf", "\\xe2\\x81\\xaf"},           // U+206F
      {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},           // U+FEFF
      {"\xef\xbf\xb9", "\\xef\\xbf\\xb9"},           // U+FFF9
      {"\xef\xbf\xbb", "\\xef\\xbf\\xbb"},           // U+FFFB
      {"\xf0\x91\x82\xbd", "\\xf0\\x91\\x82\\xbd"},  // U+110BD
      {"\xf0\x9d\x85\xb3", "\\xf0\\x9d\\x85\\xb3"},  // U+1D173
      {"\xf0\x9d\x85\xba", "\\xf0\\x9d\\x85\\xba"},  // U+1D17A
      {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},  // U+E0001
      {"\xf3\xa0\x80\xa0", "\\xf3\\xa0\\x80\\xa0"},  // U+E0020
      {"\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},  // U+E007F
      {"\xc3\xa9", nullptr},                         // U+00E9
      {"\xe2\x80\x8a", nullptr},                     // U+200A, a space
      {"\xe2\x80\xb0", nullptr},                     // U+2030
      {"\xef\xbf\xbc", nullptr},                     // U+FFFC
      {"\xf0\x9d\x85\xb2", nullptr},                 // U+1D172
  };
  std::string missing = "MISSING-";
  std::string missingShown = missing;
  for (const Case& c : cases) {
    // As a daemon may send it: the simulator itself refuses a control.
    sim::DeviceToAttach device{std::string("a") + c.character + "z"};
    device.serialAsGiven = true;
    ASSERT_NE(simulator.AttachDevice(device), 0);
    missing += c.character;
    missingShown += c.shown != nullptr ? c.shown : c.character;
  }
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());

  ProgramResult devices = RunProgram(kCli, {"devices"});
  ProgramRun watch(kCli, {"watch", "--verbose"});
  ASSERT_TRUE(watch.WaitForOutputLines(std::size(cases))) << watch.Errors();
  ASSERT_TRUE(watch.WaitForErrors("Attached"));
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0);
  ProgramRun forward(kCli, {"forward", "27015:7777", "-u", missing});
  ASSERT_TRUE(forward.WaitForErrors(" is not attached"));
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
  EXPECT_NE(forward.Errors().find("device " + missingShown + " is not attached"), std::string::npos)
      << forward.Errors();

  const std::string* written[] = {&devices.out, &watch.Output(), &watch.Errors(),
                                  &forward.Errors()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown != nullptr ? c.shown : c.character);
    const std::string shown = std::string("a") + (c.shown ? c.shown : c.character) + "z";
    EXPECT_NE(devices.out.find("\n" + shown + " "), std::string::npos) << devices.out;
    EXPECT_NE(watch.Output().find(" attached " + shown + " ("), std::string::npos);
    // The library writes its own escapes in capitals.
    EXPECT_NE(AsciiLowerCase(watch.Errors()).find(shown + "\n"), std::string::npos)
        << "the library's line";
    for (const std::string* text : written) {
      if (c.shown != nullptr) {
        EXPECT_EQ(text->find(c.character), std::string::npos) << *text;
      }
    }
  }
}

// What scripts do with a list of UDIDs: one a line and nothing else, each
// device once however it is reached; none is not a failure.
TEST_F(CliTest, DevicesListGivesOneUdidPerLine) {
  ASSERT_TRUE(simulator.Start());
  for (const char* list : {"-l", "--list"}) {
    ProgramResult none = RunProgram(kCli, {"devices", list});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "muxbridge: no devices attached\n");
  }
  AttachBothWays("00008030001A35E22E38802E");
  simulator.AttachDevice("SERIAL-B");
  ProgramResult listed = RunProgram(kCli, {"devices", "-l"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "00008030-001A35E22E38802E\nSERIAL-B\n");
  EXPECT_EQ(listed.err, "");
}

// On Debian the daemon starts with the first device plugged in: a wait for
// a device also waits for the daemon, and fails only once it is over.
TEST_F(CliTest, DevicesWaitsForTheDaemonToAppear) {
  ProgramResult shortWait = RunProgram(kCli, {"devices", "--wait-ms", "100"});
  EXPECT_EQ(shortWait.status, 1);
  EXPECT_NE(shortWait.err.find("cannot reach usbmuxd: no socket"), std::string::npos)
      << shortWait.err;
  EXPECT_EQ(shortWait.out, "");

  ProgramRun waiting(kCli, {"devices", "-l", "--wait-ms", "600000"});
  ASSERT_TRUE(waiting.WaitForErrors("waiting for it")) << waiting.Errors();
  simulator.AttachDevice("EARLY-BIRD");
  ASSERT_TRUE(simulator.Start());
  EXPECT_EQ(waiting.Wait(), 0) << waiting.Errors();
  EXPECT_EQ(waiting.Output(), "EARLY-BIRD\n");
}

// --socket, else the variable, else the default path; Unix paths and TCP,
// IPv4 and IPv6, for listing and for forwarding.
TEST_F(CliTest, TheDaemonIsTheOneTheOptionOrTheVariableNames) {
  simulator.AttachDevice("AT-DEFAULT");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  sim::UsbmuxdSimulator other("/run/other.sock");
  other.AttachDevice("AT-OTHER");
  other.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(other.StartTcp("127.0.0.1", 0));
  ASSERT_TRUE(other.StartTcp("::1", 0));
  const std::vector<std::string> tcp = other.TcpAddresses();
  ASSERT_EQ(tcp.size(), 2u);

  struct Case {
    std::string variable;
    std::vector<std::string> options;
    const char* listed;
  };
  const Case cases[] = {
      {"", {}, "AT-DEFAULT"},
      {"", {"--socket", "UNIX:/run/other.sock"}, "AT-OTHER"},
      {"/run/other.sock", {}, "AT-OTHER"},
      {"", {"--socket=" + tcp[0]}, "AT-OTHER"},
      {tcp[1], {}, "AT-OTHER"},
      {"UNIX:/run/nothing-here", {"--socket", "/run/other.sock"}, "AT-OTHER"},
      {"UNIX:" + std::string(kUsbmuxdSocketPath), {}, "AT-DEFAULT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.options;
    arguments.push_back("devices");
    ProgramResult result = RunWithVariable(c.variable, arguments);
    SCOPED_TRACE(c.variable + " " + (c.options.empty() ? "" : c.options.back()));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(std::string("\n") + c.listed + "  "), std::string::npos)
        << result.out;
  }

  ProgramRun forward("/usr/bin/env", WithVariable(tcp[1], {"forward", "27015:7777"}));
  ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
  Client client("127.0.0.1", 27015);
  EXPECT_TRUE(client.RoundTrip("through the daemon over TCP"));
  EXPECT_EQ(ConnectedDevices(other).size(), 1u);
}

TEST_F(CliTest, WatchReportsEachConnectionWithItsTime) {
  const int32_t usb = simulator.AttachDevice("SERIAL-A");
  ASSERT_TRUE(simulator.Start());
  ProgramRun json(kCli, {"watch", "--json"});
  ProgramRun text(kCli, {"watch"});
  ASSERT_TRUE(json.WaitForOutputLines(1)) << json.Errors();
  ASSERT_TRUE(text.WaitForOutputLines(1)) << text.Errors();
  simulator.AttachDevice(
      sim::DeviceToAttach{"SERIAL-A", 4776, sim::ConnectionType::Network, "192.0.2.9"});
  // Each change seen alone: a watcher that wakes once for two prints both.
  ASSERT_TRUE(json.WaitForOutputLines(2));
  ASSERT_TRUE(text.WaitForOutputLines(2));
  simulator.DetachDevice(usb);
  ASSERT_TRUE(json.WaitForOutputLines(3)) << json.Output();
  ASSERT_TRUE(text.WaitForOutputLines(3)) << text.Output();
  json.Signal(SIGTERM);
  text.Signal(SIGINT);
  EXPECT_EQ(json.Wait(), 0);
  EXPECT_EQ(text.Wait(), 0);

  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";
  const std::string usbFields = R"("udid":"SERIAL-A","serial":"SERIAL-A","product_id":4776,)"
                                R"("device_id":1,"connection_type":"USB","location_id":\d+,)"
                                R"("connection_speed":480000000)";
  const std::string networkFields = R"("udid":"SERIAL-A","serial":"SERIAL-A","product_id":4776,)"
                                    R"("device_id":2,"connection_type":"Network",)"
                                    R"("network_address":"192\.0\.2\.9")";
  const std::regex lines(R"(\{"time":")" + time + R"(","event":"attached",)" + usbFields + "\\}\n" +
                         R"(\{"time":")" + time + R"(","event":"attached",)" + networkFields +
                         "\\}\n" + R"(\{"time":")" + time + R"(","event":"detached",)" + usbFields +
                         "\\}\n");
  EXPECT_TRUE(std::regex_match(json.Output(), lines)) << json.Output();
  EXPECT_TRUE(std::regex_match(
      text.Output(),
      std::regex(time + " attached SERIAL-A \\(product id 4776, USB\\)\n" + time +
                 " attached SERIAL-A \\(product id 4776, Network 192\\.0\\.2\\.9\\)\n" + time +
                 " detached SERIAL-A \\(product id 4776, USB\\)\n")))
      << text.Output();
}

// Its reader gone, watch ends without waiting for the next change.
TEST_F(CliTest, WatchEndsOnceItsReaderIsGone) {
  simulator.AttachDevice("SERIAL-A");
  ASSERT_TRUE(simulator.Start());
  ProgramResult result =
      RunProgram("/bin/sh", {"-c", "\"$1\" watch | head -c 4; echo \" $?\"", "sh", kCli});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("\\d{4} 0\n"))) << result.out;
}

// A standard error nobody reads holds up neither clients nor the stop:
// messages beyond what it holds are dropped and counted, and the count is
// told once it moves again.
TEST_F(CliTest, ForwardGoesOnWhileItsStandardErrorIsStalled) {
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  StalledPipe errors("/run/errors");
  ProgramRun forward("/bin/sh", {"-c", "exec \"$1\" --verbose forward 27015:7777 2>\"$2\"", "sh",
                                 kCli, errors.path()});
  ASSERT_TRUE(forward.WaitForOutputLines(1));
  // Each client makes two lines on standard error, the library's and ours:
  // more than the pipe and the queue together hold.
  for (int i = 0; i < 300; ++i) {
    testing::TestClient client;
    ASSERT_TRUE(client.Connect(27015) && client.RoundTrip("client " + std::to_string(i))) << i;
  }
  ASSERT_TRUE(BlockedWritingToAPipe(forward.pid()));
  std::string told;
  EXPECT_TRUE(testing::WaitUntil([&] {
    told += errors.Take();
    return std::regex_search(told, std::regex("\nmuxbridge: \\d+ messages dropped\n"));
  })) << told;

  ASSERT_TRUE(testing::WaitUntil([&] {
    testing::TestClient client;
    return client.Connect(27015) && client.RoundTrip("more") &&
           BlockedWritingToAPipe(forward.pid());
  }));
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(std::chrono::seconds(1)), 0) << "one signal ends it at once";
}

// Results are watch's output: a stalled reader holds it back, but does not
// keep a signal from ending it.
TEST_F(CliTest, WatchEndsOnASignalWhileItsReaderStalls) {
  ASSERT_TRUE(simulator.Start());
  StalledPipe output("/run/output");
  ProgramRun watch("/bin/sh", {"-c", "exec \"$1\" watch >\"$2\"", "sh", kCli, output.path()});
  // Lines of about 70 bytes: far more than the pipe holds.
  for (int i = 0; i < 150; ++i) simulator.AttachDevice("SERIAL-" + std::to_string(1000 + i));
  ASSERT_TRUE(testing::WaitUntil([&] { return BlockedWritingToAPipe(watch.pid()); }));
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(std::chrono::seconds(1)), 0);
}

// A stream that another process made non-blocking refuses a write while
// it is full, which is no failure: the lines wait for room.
TEST_F(CliTest, WatchWaitsForRoomOnANonBlockingStream) {
  MUXBRIDGE_REQUIRE_TOOL("python3");
  for (int i = 0; i < 150; ++i) simulator.AttachDevice("SERIAL-" + std::to_string(1000 + i));
  ASSERT_TRUE(simulator.Start());
  StalledPipe output("/run/output");
  output.Fill('x');  // the first write finds no room
  ProgramRun watch("/bin/sh", {"-c",
                               "exec python3 -c 'import fcntl, os, sys; "
                               "fcntl.fcntl(1, fcntl.F_SETFL, os.O_NONBLOCK); "
                               "os.execv(sys.argv[1], sys.argv[1:])' \"$1\" watch >\"$2\"",
                               "sh", kCli, output.path()});
  std::string lines;
  EXPECT_TRUE(testing::WaitUntil([&] {
    lines += output.Take();
    return LineCount(lines) == 150;
  })) << LineCount(lines)
      << watch.Errors();
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0);
}

// Told once each: not running yet, reached, gone, and back after longer
// than the listener's retry delay.
TEST_F(CliTest, WatchSaysWhenTheDaemonIsAwayAndWhenItIsBack) {
  simulator.AttachDevice("SERIAL-A");
  ProgramRun watch(kCli, {"watch"});
  ASSERT_TRUE(watch.WaitForErrors("\n"));
  EXPECT_EQ(watch.Errors(), std::string("muxbridge: usbmuxd cannot be reached yet: no socket at ") +
                                kUsbmuxdSocketPath + " (is usbmuxd running?); waiting for it\n");
  ASSERT_TRUE(simulator.Start());
  ASSERT_TRUE(watch.WaitForOutputLines(1)) << watch.Errors();
  ASSERT_TRUE(watch.WaitForErrors("reached usbmuxd"));
  simulator.Stop();
  ASSERT_TRUE(watch.WaitForErrors("lost usbmuxd"));
  const auto lost = std::chrono::steady_clock::now();
  // The daemon stays away longer than the listener's one-second delay.
  testing::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - lost > std::chrono::milliseconds(1200); });
  ASSERT_TRUE(simulator.Start());
  ASSERT_TRUE(testing::WaitUntil([&] {
    return Occurrences(watch.Errors(), "muxbridge: reached usbmuxd") == 2;
  })) << watch.Errors();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(), 0);
  const std::string at = std::string(" usbmuxd at ") + kUsbmuxdSocketPath;
  EXPECT_EQ(watch.Errors().substr(watch.Errors().find('\n') + 1),
            "muxbridge: reached" + at + "\nmuxbridge: lost" + at +
                " (Other end closed connection); waiting for it to come back\n"
                "muxbridge: reached" +
                at + "\n");
  EXPECT_EQ(LineCount(watch.Output()), 1u) << "the device stayed: " << watch.Output();
}

// Every client at once, on both loopback addresses, each tunnel its own;
// a line per connection with --verbose; a pair that cannot start told.
TEST_F(CliTest, ForwardServesEveryClientAtOnceOnBothLoopbacks) {
  const std::string serial = "00008030001A35E22E38802E";
  simulator.AttachDevice("ANOTHER");
  simulator.AttachDevice(serial);
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  simulator.policy().AddService(7778, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  testing::HeldPort taken(27017);
  ASSERT_NE(taken.port(), 0);

  // The serial in its dashed form, as other tools print it.
  ProgramRun forward(kCli, {"-d", "forward", "27015:7777", "27016:7778", "27017:7777", "-u",
                            "00008030-001A35E22E38802E"});
  ASSERT_TRUE(forward.WaitForOutputLines(2)) << forward.Errors();
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& [host, port] : std::vector<std::pair<std::string, uint16_t>>{
           {"127.0.0.1", 27015}, {"127.0.0.1", 27015}, {"::1", 27015}, {"::1", 27016}}) {
    clients.push_back(std::make_unique<Client>(host, port));
    ASSERT_TRUE(clients.back()->connected()) << host << " " << port;
  }
  // All open at once: each is answered while the others wait for theirs.
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->RoundTrip("client " + std::to_string(i))) << i;
  }
  EXPECT_EQ(ConnectedDevices(simulator), std::vector<int32_t>(4, 2));
  // Each connection is told once it ends; the stop ends those still open.
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
  EXPECT_EQ(Occurrences(forward.Errors(), "muxbridge: connection "), 4u);
  EXPECT_EQ(forward.Output(),
            "forwarding 127.0.0.1:27015 and [::1]:27015 to port 7777 of device "
            "00008030-001A35E22E38802E\n"
            "forwarding 127.0.0.1:27016 and [::1]:27016 to port 7778 of device "
            "00008030-001A35E22E38802E\n");
  const std::string& err = forward.Errors();
  EXPECT_NE(err.find("muxbridge: cannot forward 27017:7777: 127.0.0.1:27017: Address already in "
                     "use\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("muxbridge: connection \\[::1\\]:\\d+ on port "
                                                "27016 to port 7778 of device "
                                                "00008030-001A35E22E38802E: 8 bytes to the "
                                                "device, 8 bytes back")))
      << err;
}

TEST_F(CliTest, ForwardUsesTheConnectionPreferred) {
  const auto [usb, network] = AttachBothWays("TWO-WAY");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  struct Case {
    std::vector<std::string> prefer;
    int32_t deviceId;
  };
  const Case cases[] = {{{}, usb}, {{"--prefer", "network"}, network}, {{"--prefer=usb"}, usb}};
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"forward", "27015:7777"};
    arguments.insert(arguments.end(), c.prefer.begin(), c.prefer.end());
    ProgramRun forward(kCli, arguments);
    ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
    Client client("127.0.0.1", 27015);
    EXPECT_TRUE(client.RoundTrip("which way")) << forward.Errors();
    ASSERT_FALSE(ConnectedDevices(simulator).empty());
    EXPECT_EQ(ConnectedDevices(simulator).back(), c.deviceId);
    forward.Signal(SIGTERM);
    EXPECT_EQ(forward.Wait(), 0);
  }
}

// iproxy's options and forms, with iproxy's meaning: -u names the device,
// -n and -l allow only the network or only USB, -d is --verbose, and
// LOCAL DEVICE [UDID] is a pair too.
TEST_F(CliTest, ForwardTakesIproxysOptions) {
  const int32_t usbOnly = simulator.AttachDevice("A-USB");
  const auto [bothUsb, bothNetwork] = AttachBothWays("B-BOTH");
  const int32_t networkOnly = simulator.AttachDevice(
      sim::DeviceToAttach{"C-NET", 4776, sim::ConnectionType::Network, "192.0.2.8"});
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  struct Case {
    std::vector<std::string> arguments;
    int32_t deviceId;  // 0: clients are refused
  };
  const Case cases[] = {
      {{"27015:7777"}, usbOnly},
      {{"27015:7777", "-n"}, bothNetwork},
      {{"--network", "27015:7777", "-u", "B-BOTH"}, bothNetwork},
      {{"27015:7777", "--network", "--udid=A-USB"}, 0},
      {{"-l", "-u", "B-BOTH", "27015:7777"}, bothUsb},
      {{"27015:7777", "--local", "-uC-NET"}, 0},
      {{"27015:7777", "-u", "C-NET"}, networkOnly},
      {{"27015", "7777"}, usbOnly},
      {{"27015", "7777", "C-NET"}, networkOnly},
      {{"-n", "27015", "7777", "B-BOTH"}, bothNetwork},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"forward"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const size_t connects = ConnectedDevices(simulator).size();
    ProgramRun forward(kCli, arguments);
    ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
    Client client("127.0.0.1", 27015);
    if (c.deviceId != 0) {
      EXPECT_TRUE(client.RoundTrip("which device"));
      EXPECT_EQ(ConnectedDevices(simulator).back(), c.deviceId);
    } else {
      EXPECT_EQ(client.Receive(1), "") << "closed at once";
      EXPECT_TRUE(forward.WaitForErrors("fail: no such device is attached"));
      EXPECT_EQ(ConnectedDevices(simulator).size(), connects);
    }
    forward.Signal(SIGTERM);
    EXPECT_EQ(forward.Wait(), 0);
  }

  ProgramRun debug(kCli, {"forward", "-d", "27015:7777"});
  ASSERT_TRUE(debug.WaitForOutputLines(1)) << debug.Errors();
  Client client("127.0.0.1", 27015);
  EXPECT_TRUE(client.RoundTrip("told"));
  EXPECT_TRUE(debug.WaitForErrors("[proxy] Connected to device\n"));
}

// -s takes names too: localhost is both loopback addresses, another name
// its addresses; a name that does not resolve is a usage error.
TEST_F(CliTest, ForwardListensOnTheAddressesSourceNames) {
  // The test's own hosts file, in its private mount namespace.
  {
    std::ofstream hosts("/run/hosts");
    hosts << "127.0.0.3 device-host\n";
  }
  ASSERT_EQ(mount("/run/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  struct Case {
    std::vector<std::string> sources;
    std::string listening;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {{"-s", "localhost"}, "127.0.0.1:27015 and [::1]:27015", {"127.0.0.1", "::1"}},
      {{"--source=device-host"}, "127.0.0.3:27015", {"127.0.0.3"}},
      {{"-s", "[::1]", "-s", "localhost"}, "[::1]:27015 and 127.0.0.1:27015", {"::1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"forward", "27015:7777"};
    arguments.insert(arguments.end(), c.sources.begin(), c.sources.end());
    ProgramRun forward(kCli, arguments);
    ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
    EXPECT_EQ(forward.Output(),
              "forwarding " + c.listening + " to port 7777 of the first device\n");
    for (const std::string& host : c.hosts) {
      Client client(host, 27015);
      EXPECT_TRUE(client.RoundTrip("to " + host)) << host;
    }
    forward.Signal(SIGTERM);
    EXPECT_EQ(forward.Wait(), 0);
    EXPECT_EQ(forward.Errors(), "") << "no warning for loopback addresses";
  }
  ProgramResult unknown = RunProgram(kCli, {"forward", "27015:7777", "-s", "no-such-host.invalid"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("'no-such-host.invalid' for --source"), std::string::npos)
      << unknown.err;
}

// A client that ends its side after the request still gets the answer the
// device sends after that.
TEST_F(CliTest, ForwardKeepsTheAnswerFlowingToAClientThatHalfCloses) {
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nthe answer";
  AnsweringServer device(answer, std::chrono::milliseconds(200));
  ASSERT_NE(device.port(), 0);
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(8100, sim::ServiceConfig::Relay("127.0.0.1", device.port()));
  ASSERT_TRUE(simulator.Start());
  ProgramRun forward(kCli, {"forward", "8100:8100"});
  ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
  Client client("127.0.0.1", 8100);
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  client.EndSending();
  EXPECT_EQ(client.Receive(answer.size() + 1), answer) << "and then the end of the stream";
}

// Without --verbose: what keeps clients from being served, once for
// however many clients, and a warning for a listening address that is not
// a loopback one.
TEST_F(CliTest, ForwardSaysWhatKeepsClientsFromBeingServed) {
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  struct Case {
    const char* device;  // attached from the start, or none
    std::vector<std::string> arguments;
    std::string announced;
    std::string told;
  };
  const Case cases[] = {
      {nullptr,
       {"forward", "27015:7777", "-s", "0.0.0.0", "-s", "::1"},
       "forwarding 0.0.0.0:27015 and [::1]:27015 to port 7777 of the first device\n",
       "muxbridge: no device is attached; clients are refused until one is\n"
       "muxbridge: warning: 0.0.0.0 is not a loopback address: other machines may reach the "
       "device's ports\n"
       "muxbridge: clients of port 27015 fail: no such device is attached\n"},
      {"SERIAL-A",
       {"forward", "27015:7778"},  // no service on port 7778
       "forwarding 127.0.0.1:27015 and [::1]:27015 to port 7778 of the first device\n",
       "muxbridge: clients of port 27015 fail: port 7778 of device SERIAL-A refused the "
       "connection\n"},
  };
  for (const Case& c : cases) {
    if (c.device != nullptr) simulator.AttachDevice(c.device);
    ProgramRun forward(kCli, c.arguments);
    ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
    for (const char* host : {"127.0.0.1", "::1"}) {
      Client client(host, 27015);
      EXPECT_EQ(client.Receive(1), "") << "closed at once";
    }
    ASSERT_TRUE(forward.WaitForErrors(" fail: "));
    forward.Signal(SIGTERM);
    EXPECT_EQ(forward.Wait(), 0);
    EXPECT_EQ(forward.Output(), c.announced);
    EXPECT_EQ(forward.Errors(), c.told);
  }
}

// Each device's name, type, version and class, asked of the device itself
// without pairing: a value it refuses, and a device that does not answer,
// stay blank. -u takes a name that exactly one device has.
TEST_F(CliTest, DevicesTellTheirDetailsAndForwardTakesAName) {
  const auto attach = [&](const char* serial, const char* name) {
    sim::DeviceToAttach device{serial};
    device.profile.name = name;
    device.profile.refusedKeys = {"ProductType"};
    device.profile.silent = std::string(serial) == "SILENT-01";
    return simulator.AttachDevice(device);
  };
  const int32_t anna = attach("ANNA-0001", "Anna's phone");
  attach("SILENT-01", "Quiet");
  attach("TWIN-0001", "Twin");
  attach("TWIN-0002", "Twin");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());

  const ProgramResult text = RunProgram(kCli, {"devices", "--details"});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::regex annaRow(R"(\nANNA-0001 +4776 \(0x12a8\) +Anna's phone +- +17\.0 +iPhone +USB)");
  EXPECT_TRUE(std::regex_search(text.out, annaRow)) << text.out;
  const std::regex silentRow(R"(\nSILENT-01 +4776 \(0x12a8\) +- +- +- +- +USB)");
  EXPECT_TRUE(std::regex_search(text.out, silentRow)) << text.out;
  const ProgramResult json = RunProgram(kCli, {"devices", "--details", "--json"});
  EXPECT_NE(json.out.find("\"name\":\"Anna's phone\",\"product_version\":\"17.0\","
                          "\"device_class\":\"iPhone\"}"),
            std::string::npos)
      << json.out;

  ProgramRun forward(kCli, {"forward", "27015:7777", "-u", "Anna's phone"});
  ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
  EXPECT_NE(forward.Output().find("of device ANNA-0001"), std::string::npos) << forward.Output();
  Client client("127.0.0.1", 27015);
  EXPECT_TRUE(client.RoundTrip("by name"));
  ASSERT_FALSE(ConnectedDevices(simulator).empty());
  EXPECT_EQ(ConnectedDevices(simulator).back(), anna);
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
  const ProgramResult twins = RunProgram(kCli, {"forward", "27016:7777", "-u", "Twin"});
  EXPECT_EQ(twins.status, 1);
  EXPECT_NE(twins.err.find("2 devices are named Twin (TWIN-0001, TWIN-0002): name one by its UDID"),
            std::string::npos)
      << twins.err;
}

// A daemon that accepts and then fails every "Listen" is tried again after
// a pause that doubles, and told of once when it first goes and comes back,
// then once in ten seconds, with counts (it drew ten reconnects a second
// and two lines each).
TEST_F(CliTest, AFailingDaemonIsTriedLessOftenAndToldOfSeldom) {
  simulator.policy().SetListenResult(UsbmuxdResult::BadCommand);
  ASSERT_TRUE(simulator.Start());
  ProgramRun forward(kCli, {"forward", "27015:7777"});
  // The first connection is the program's own look at the daemon.
  ASSERT_TRUE(testing::WaitUntil([&] { return simulator.AcceptTimes().size() >= 6; }));
  const std::vector<std::chrono::steady_clock::time_point> accepts = simulator.AcceptTimes();
  EXPECT_GE(accepts[5] - accepts[1], std::chrono::milliseconds(1500));
  EXPECT_EQ(Occurrences(forward.Errors(), "usbmuxd at "), 2u) << forward.Errors();
  EXPECT_TRUE(forward.WaitForErrors(" went away ", std::chrono::seconds(15))) << forward.Errors();
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
  EXPECT_NE(forward.Errors().find("(last: Bad command)"), std::string::npos) << forward.Errors();
  EXPECT_EQ(forward.Errors().find(" in the last 0 s"), std::string::npos) << forward.Errors();
  // A return right after the summary waits for the next one.
  EXPECT_EQ(Occurrences(forward.Errors(), "usbmuxd at "), 3u) << forward.Errors();
}

// A "Connect" the daemon never answers holds a client for ten seconds at
// most, with a line that names the device (it held one for good, without a
// word).
TEST_F(CliTest, AConnectNeverAnsweredEndsTheClientWithALine) {
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().SetNeverReply("Connect", true);
  ASSERT_TRUE(simulator.Start());
  ProgramRun forward(kCli, {"forward", "27015:7777"});
  ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
  Client client("127.0.0.1", 27015);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(forward.WaitForErrors(
      "clients of port 27015 fail: usbmuxd did not answer for device SERIAL-A within 10 s",
      std::chrono::seconds(15)))
      << forward.Errors();
  EXPECT_EQ(client.Receive(1), "") << "closed";
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
}

// With few descriptors to spare the limit is low, and a client beyond it is
// refused with a line; standard output closed changes nothing. (The
// program and its pair, listening on two addresses, take 20 of the 40.)
TEST_F(CliTest, ForwardRefusesClientsBeyondWhatItsDescriptorsAllow) {
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  ProgramRun forward(
      "/bin/sh",
      {"-c", "ulimit -n 40 && exec \"$1\" --verbose forward 27015:7777 >&-", "sh", kCli});
  ASSERT_TRUE(forward.WaitForErrors("serving at most 2 clients at once")) << forward.Errors();
  std::vector<std::unique_ptr<testing::TestClient>> served;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto client = std::make_unique<testing::TestClient>();
    if (!client->Connect(27015) || !client->RoundTrip("first")) return false;
    served.push_back(std::move(client));
    return true;
  }));
  served.push_back(std::make_unique<testing::TestClient>());
  ASSERT_TRUE(served.back()->Connect(27015));
  EXPECT_TRUE(served.back()->RoundTrip("second"));
  testing::TestClient beyond;
  ASSERT_TRUE(beyond.Connect(27015));
  EXPECT_TRUE(beyond.WaitForEnd());
  EXPECT_TRUE(forward.WaitForErrors(
      "muxbridge: refused a client on port 27015: too many connections (at most 2 at once)\n"));
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
  EXPECT_EQ(forward.Output(), "");
}

// The cap on clients is what the open-file limit allows: as many clients
// as it reports, each moving a bulk transfer (so splicing through a pipe)
// at once, leave fewer descriptors than two more would take.
TEST_F(CliTest, ForwardServesAsManyClientsAsItsDescriptorsAllow) {
  simulator.AttachDevice("SERIAL-A");
  simulator.policy().AddService(7777, sim::ServiceConfig::Echo());
  ASSERT_TRUE(simulator.Start());
  constexpr int kLimit = 64;
  // Client and daemon sockets, a splice pipe, the eventfds of its stop and
  // of its two directions.
  constexpr int kPerClient = 7;
  ProgramRun forward(
      "/bin/sh", {"-c", "ulimit -n \"$2\" && exec \"$1\" --verbose forward 27015:7777", "sh", kCli,
                  std::to_string(kLimit)});
  ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
  std::smatch cap;
  ASSERT_TRUE(
      std::regex_search(forward.Errors(), cap, std::regex("serving at most (\\d+) clients")));
  const int clients = std::stoi(cap[1]);
  const std::string bulk(65536, 'b');
  std::vector<std::unique_ptr<testing::TestClient>> served;
  for (int i = 0; i < clients; ++i) {
    served.push_back(std::make_unique<testing::TestClient>());
    ASSERT_TRUE(served.back()->Connect(27015)) << i;
    ASSERT_TRUE(served.back()->RoundTrip(bulk) && served.back()->RoundTrip(bulk)) << i;
  }
  const int open = DescriptorsOf(forward.pid());
  EXPECT_LE(open, kLimit);
  EXPECT_LT(kLimit - open, 2 * kPerClient) << clients << " clients hold " << open;
  forward.Signal(SIGTERM);
  EXPECT_EQ(forward.Wait(), 0);
}

// The first signal shuts down in order; a second one ends it at once.
TEST_F(CliTest, ForwardEndsCleanlyOnAStopSignalAndAtOnceOnTwo) {
  simulator.AttachDevice("SERIAL-Z");
  ASSERT_TRUE(simulator.Start());
  for (int signal : {SIGINT, SIGTERM, SIGHUP, 0}) {
    ProgramRun forward(kCli, {"forward", "27015:7777", "--device", "SERIAL-Z"});
    ASSERT_TRUE(forward.WaitForOutputLines(1)) << forward.Errors();
    if (signal != 0) {
      forward.Signal(signal);
      EXPECT_EQ(forward.Wait(), 0) << "signal " << signal;
    } else {
      // Both arrive before the program runs again: it takes one, then the other.
      forward.Signal(SIGSTOP);
      forward.Signal(SIGINT);
      forward.Signal(SIGTERM);
      forward.Signal(SIGCONT);
      EXPECT_EQ(forward.Wait(), 128 + SIGTERM);
    }
    EXPECT_EQ(forward.Output(),
              "forwarding 127.0.0.1:27015 and [::1]:27015 to port 7777 of device SERIAL-Z\n");
    testing::TestClient client;
    EXPECT_FALSE(client.Connect(27015)) << "the proxy was shut down";
  }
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
      {Daemon::Closing,
       {"devices"},
       "no device list from usbmuxd" + at + ": Other end closed connection"},
      {Daemon::Silent, {"devices"}, "usbmuxd" + at + " did not answer within 5 s"},
      {Daemon::Running,
       {"--socket", "127.0.0.1:1", "devices"},
       "cannot reach usbmuxd: connection refused at 127.0.0.1:1"},
      // Waiting for the daemon cannot mend that.
      {Daemon::Forbidden, {"watch"}, "cannot reach usbmuxd: permission denied" + at},
      {Daemon::Forbidden,
       {"forward", "27015:7777"},
       "cannot reach usbmuxd: permission denied" + at},
      {Daemon::Running, {"forward", "27017:7777"}, "127.0.0.1:27017: Address already in use"},
      {Daemon::Running, {"devices"}, "standard output is closed"},
  };
  simulator.AttachDevice("SERIAL-A");
  testing::HeldPort taken(27017);
  ASSERT_NE(taken.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ArrangeDaemon(c.daemon);
    std::vector<std::string> arguments = c.arguments;
    std::string program = kCli;
    if (c.reason == "standard output is closed") {
      program = "/bin/sh";
      arguments = {"-c", "exec \"$1\" devices >&-", "sh", kCli};
    }
    ProgramResult result = RunProgram(program, arguments, c.daemon == Daemon::Forbidden);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(LineCount(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(CliUsageTest, UsageErrorsExitTwoAndNameTheArgument) {
  struct Case {
    std::string variable;
    std::vector<std::string> arguments;
    const char* named;
  };
  const Case usageErrors[] = {
      {"", {"forward", "0:7777"}, "'0:7777'"},
      {"", {"forward", "27015"}, "'27015'"},
      {"", {"forward", "27015:70000"}, "'27015:70000'"},
      {"", {"forward", "27015:7777", "--seconds", "1"}, "'--seconds'"},
      {"", {"forward", "27015:7777", "27015:8888"}, "'27015:8888'"},
      {"", {"forward"}, "LOCAL:DEVICE"},
      {"", {"forward", "27015:7777", "--udid"}, "--udid"},
      {"", {"forward", "27015:7777", "-s", "no-such-host.invalid"}, "'no-such-host.invalid'"},
      {"",
       {"forward", "27015:7777", "--udi", "X"},
       "unknown option '--udi'; did you mean '--udid'?"},
      {"", {"--verbos", "devices"}, "unknown option '--verbos'; did you mean '--verbose'?"},
      {"", {"devices", "--jsn"}, "unknown option '--jsn'; did you mean '--json'?"},
      {"", {"forward", "--netwrok", "27015:7777"}, "did you mean '--network'?"},
      {"", {"forward", "-n", "-l", "27015:7777"}, "'-l'"},
      {"", {"forward", "27015:7777", "--local", "--prefer", "usb"}, "'--prefer'"},
      {"", {"forward", "27015", "7777", "A", "B"}, "'B'"},
      {"", {"forward", "27015", "7777", "A", "-u", "B"}, "'B'"},
      {"", {"forward", "27015", "0"}, "'0'"},
      {"", {"forward", "27015:7777", "8100"}, "'8100'"},
      {"", {"devices", "-l", "--json"}, "'--json'"},
      {"", {"forward", "27015:7777", "--prefer", "wifi"}, "'wifi' for --prefer"},
      {"", {"devices", "--wait-ms", "1.5"}, "'1.5'"},
      {"", {"devices", "extra"}, "'extra'"},
      {"", {"--json", "devices"}, "'--json' belongs after the command (devices, watch)"},
      {"", {"devices", "-u", "X"}, "'-u' for devices (an option of forward, share)"},
      {"", {"--socket", "host:99999", "devices"}, "'host:99999' for --socket"},
      {"", {"--socket", "[::1:27015", "devices"}, "'[::1:27015' for --socket"},
      {"localhost:", {"watch"}, "'localhost:' in USBMUXD_SOCKET_ADDRESS"},
      {"UNIX:", {"devices"}, "'UNIX:' in USBMUXD_SOCKET_ADDRESS"},
      {"", {"frobnicate"}, "'frobnicate'"},
      {"", {"--library", "x", "devices"}, "'--library'"},
      {"", {}, "no command"},
  };
  for (const Case& c : usageErrors) {
    ProgramResult result = RunWithVariable(c.variable, c.arguments);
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
      // As iproxy's -v, whatever the command.
      {kCli, {"-v"}, std::string("muxbridge ") + MUXBRIDGE_VERSION + "\n"},
      {kCli, {"forward", "-v"}, std::string("muxbridge ") + MUXBRIDGE_VERSION + "\n"},
      {kCli, {"devices", "--version"}, std::string("muxbridge ") + MUXBRIDGE_VERSION + "\n"},
      {MUXBRIDGE_SIM_PATH, {"--version"}, std::string("muxbridge-sim ") + MUXBRIDGE_VERSION + "\n"},
  };
  // What "the first device" is.
  EXPECT_NE(RunProgram(kCli, {"forward", "--help"}).out.find("the lowest serial number"),
            std::string::npos);
  for (const Case& c : cases) {
    ProgramResult result = RunProgram(c.program, c.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(c.start, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace muxbridge
