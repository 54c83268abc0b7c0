// muxbridge serve and ctl as a user runs them: child processes of the
// test, in its private namespaces, against the simulated daemon with many
// devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/child_process.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

using nlohmann::json;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::ProgramResult;
using testing::TestClient;
using testing::WaitUntil;

// Supplied by the build as a macro; serve, ctl and the events subscriber are all this one binary
// with a subcommand.
constexpr char kCli[] = MUXBRIDGE_CLI_PATH;
// Device ports that SetUp registers with the simulator: 7777 echoes, and 7778 is the serial
// service, whose line the tests expect to be the device's udid and a newline.
constexpr uint16_t kEcho = 7777;
constexpr uint16_t kSerial = 7778;
// Every Serve and Ctl here uses this one control socket; a second serve on it is refused, as
// ASecondServeOnTheStateFileOrControlSocketRefuses checks.
constexpr char kControl[] = "/run/serve.sock";

std::string Folder() {
  // mkdtemp fills in the X's in place, so each call gives a new directory and each case its own
  // state file.
  char name[] = "/tmp/serve-test-XXXXXX";
  EXPECT_NE(mkdtemp(name), nullptr);
  return name;
}

ProgramResult Ctl(std::vector<std::string> words) {
  // For example Ctl({"list", "--json"}) runs ctl with --control /run/serve.sock followed by list
  // --json, to its end, and returns its status and both outputs.
  std::vector<std::string> argv = {kCli, "ctl", "--control", kControl};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing::RunProgram(argv);
}

// What a client of `port` reads until the end: the serial service's line.
std::string SerialOn(uint16_t port) {
  TestClient client;
  // An empty string when the connection fails, so a port nobody listens on compares equal to "",
  // which the -s ::1 case below relies on.
  if (!client.Connect(port)) return "";
  return client.Receive(64, std::chrono::seconds(5));
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both services go into the simulator's policy before it starts; the tests attach their
    // devices only after this.
    simulator.policy().AddService(kEcho, sim::ServiceConfig::Echo());
    simulator.policy().AddService(kSerial, sim::ServiceConfig::Serial());
    ASSERT_TRUE(simulator.Start());
    // Each test gets a state file in a fresh folder; tests with cases replace `state` per case, so
    // runs do not share a port map.
    state = Folder() + "/ports.json";
  }

  // serve with `extra` arguments, the test's state file and control socket.
  std::unique_ptr<ChildProcess> Serve(std::vector<std::string> extra,
                                      const std::string& ports = "7777,7778") {
    // Default range 20000-20099; `extra` follows it, so a test's own --range, as in
    // AFullRangeTakesThePortOfTheDeviceSeenLeastRecently, comes later on the command line.
    std::vector<std::string> argv = {kCli,  "serve",     "--port", ports,     "--state",
                                     state, "--control", kControl, "--range", "20000-20099"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>();
    // EXPECT, not ASSERT, because this returns a value: a failed start is recorded and the child
    // is still handed back.
    EXPECT_TRUE(child->Start(argv, ChildOptions::WithoutInput()));
    return child;
  }

  // The forwards `ctl list --json` shows, by udid and device port.
  std::map<std::pair<std::string, uint16_t>, json> Forwards() {
    // Fails while serve is starting: then empty.
    const ProgramResult list = Ctl({"list", "--json"});
    std::map<std::pair<std::string, uint16_t>, json> rows;
    // Parsing with no callback and `false` does not throw; bad output gives a discarded value,
    // which is not an array, so the map comes back empty.
    const json parsed = json::parse(list.out, nullptr, false);
    if (!parsed.is_array()) return rows;
    for (const json& row : parsed) {
      // Keyed by (udid, device port), e.g. ("FARM-1000", 7777); the whole JSON row is kept, so
      // callers can read any field.
      rows[{row["udid"].get<std::string>(), row["device_port"].get<uint16_t>()}] = row;
    }
    return rows;
  }
  uint16_t LocalPort(const std::string& udid, uint16_t devicePort) {
    const auto rows = Forwards();
    const auto found = rows.find({udid, devicePort});
    // 0 when the forward is not listed, e.g. while serve is still starting.
    return found == rows.end() ? 0 : found->second["local_port"].get<uint16_t>();
  }
  std::string StateOf(const std::string& udid, uint16_t devicePort) {
    const auto rows = Forwards();
    const auto found = rows.find({udid, devicePort});
    return found == rows.end() ? "" : found->second["state"].get<std::string>();
  }
  // Every forward listed is in `state`, and there are `count` of them.
  bool AllIn(size_t count, const std::string& state) {
    // Polls until both conditions hold at once; false when WaitUntil reaches its deadline, which
    // callers ASSERT on.
    return WaitUntil([&] {
      const auto rows = Forwards();
      if (rows.size() != count) return false;
      for (const auto& [key, row] : rows) {
        if (row["state"] != state) return false;
      }
      return true;
    });
  }

  sim::UsbmuxdSimulator simulator;
  std::string state;
};

TEST_F(ServeTest, ForwardsEveryDevicesPortsEachOnAPortOfItsOwn) {
  // 12 devices times the two ports gives 24 forwards, each needing its own local port in
  // 20000-20099.
  constexpr int kDevices = 12;
  for (int i = 0; i < kDevices; ++i) simulator.AttachDevice("FARM-" + std::to_string(1000 + i));
  auto serve = Serve({});
  ASSERT_TRUE(serve->WaitForOutputLines(2 * kDevices)) << serve->Errors();
  ASSERT_TRUE(AllIn(2 * kDevices, "up"));
  std::set<uint16_t> ports;
  for (int i = 0; i < kDevices; ++i) {
    const std::string serial = "FARM-" + std::to_string(1000 + i);
    const uint16_t serialPort = LocalPort(serial, kSerial);
    ports.insert(serialPort);
    ports.insert(LocalPort(serial, kEcho));
    // Connecting through the serial forward must reach that very device, whose line is its udid.
    EXPECT_EQ(SerialOn(serialPort), serial + "\n");
  }
  // 24 distinct ports, since a port shared by two forwards would collapse in the set; the lowest
  // is the start of the range.
  EXPECT_EQ(ports.size(), 2u * kDevices);
  EXPECT_EQ(*ports.begin(), 20000);
  // Clients of one port all at once.
  const uint16_t echo = LocalPort("FARM-1000", kEcho);
  std::vector<std::unique_ptr<TestClient>> clients;
  // All 50 clients connect before any of them sends, so the forward holds them open together.
  for (int i = 0; i < 50; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(echo));
  }
  for (auto& client : clients) EXPECT_TRUE(client->RoundTrip("ping"));
  const auto key = std::make_pair(std::string("FARM-1000"), kEcho);
  // `clients` counts connections open now and must fall to 0 once clear() destroys the clients,
  // while `connections` keeps the total.
  EXPECT_EQ(Forwards()[key]["clients"], 50);
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return Forwards()[key]["clients"] == 0; }));
  const json row = Forwards()[key];
  EXPECT_EQ(row["connections"], 50);
  // 50 round trips of "ping", 4 bytes each: 200 bytes each way.
  EXPECT_EQ(row["bytes_to_device"], 200);
  EXPECT_EQ(row["bytes_to_client"], 200);
  EXPECT_EQ(row["connection"], "USB");
  // With no -s, serve listens on both loopback addresses.
  EXPECT_EQ(row["addresses"], json::array({"127.0.0.1", "::1"}));
  EXPECT_EQ(serve->Stop(), 0);
}

TEST_F(ServeTest, PortsStayAcrossReplugDaemonRestartAndServeRestart) {
  for (const char* serial : {"KEEP-0001", "KEEP-0002", "KEEP-0003"}) simulator.AttachDevice(serial);
  auto serve = Serve({});
  // Three devices with two ports each: six forwards.
  ASSERT_TRUE(AllIn(6, "up"));
  const auto before = Forwards();
  ASSERT_TRUE(simulator.DetachDevice(1));
  // After the detach, KEEP-0001's forward stays listed as waiting rather than disappearing.
  ASSERT_TRUE(WaitUntil([&] { return StateOf("KEEP-0001", kEcho) == "waiting"; }));
  simulator.AttachDevice("KEEP-0001");
  ASSERT_TRUE(AllIn(6, "up"));
  // A daemon restart must bring all six back up; their ports are compared with `before` after
  // serve's own restart below.
  simulator.Restart();
  ASSERT_TRUE(AllIn(6, "up"));
  EXPECT_EQ(serve->Stop(), 0);
  // A new device first, so that a fresh start would hand out other ports.
  simulator.AttachDevice("KEEP-0000");
  serve = Serve({});
  // Four devices now: eight forwards.
  ASSERT_TRUE(AllIn(8, "up"));
  const auto after = Forwards();
  for (const auto& [key, row] : before) {
    // Every forward from before keeps its local port even though KEEP-0000 is new, so serve reused
    // the map instead of allocating afresh.
    EXPECT_EQ(after.at(key)["local_port"], row["local_port"]) << key.first << " " << key.second;
    EXPECT_EQ(SerialOn(LocalPort(key.first, kSerial)), key.first + "\n");
  }
  // The state file nests each local port under devices, then the udid, then ports, then the device
  // port as a string key.
  const json file = json::parse(std::ifstream(state));
  EXPECT_EQ(file["devices"]["KEEP-0002"]["ports"]["7778"],
            before.at({"KEEP-0002", kSerial})["local_port"]);
}

TEST_F(ServeTest, DetachEndsOnlyItsTunnelsAndItsPortsRefuseUntilItIsBack) {
  simulator.AttachDevice("GONE-0001");
  simulator.AttachDevice("STAY-0001");
  auto serve = Serve({});
  ASSERT_TRUE(AllIn(4, "up"));
  // A separate ctl events process; its first output line means it is subscribed, before anything
  // is detached.
  ChildProcess events;
  ASSERT_TRUE(
      events.Start({kCli, "ctl", "--control", kControl, "events"}, ChildOptions::WithoutInput()));
  ASSERT_TRUE(events.WaitForOutputLines(1));  // subscribed
  TestClient gone, stay;
  ASSERT_TRUE(gone.Connect(LocalPort("GONE-0001", kEcho)));
  ASSERT_TRUE(stay.Connect(LocalPort("STAY-0001", kEcho)));
  ASSERT_TRUE(gone.RoundTrip("a"));
  ASSERT_TRUE(stay.RoundTrip("b"));
  // Only the detached device's tunnel ends; the other device's client keeps round-tripping.
  ASSERT_TRUE(simulator.DetachDevice(1));
  EXPECT_TRUE(gone.WaitForEnd());
  EXPECT_TRUE(stay.RoundTrip("still"));
  const uint16_t port = LocalPort("GONE-0001", kEcho);
  TestClient refused;
  // The port still accepts the connection; serve then ends it and logs the refusal with the
  // device's udid.
  ASSERT_TRUE(refused.Connect(port)) << "the port still listens";
  EXPECT_TRUE(refused.WaitForEnd());
  EXPECT_TRUE(serve->WaitForErrors("a client of port " + std::to_string(port) +
                                   " was refused: device GONE-0001 not attached"));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string& out = events.Output();
    return out.find("\"event\":\"device-detached\"") != std::string::npos &&
           out.find("\"event\":\"client-refused\"") != std::string::npos;
  })) << events.Output();
  const ProgramResult health = Ctl({"health"});
  EXPECT_EQ(health.status, 0) << "a detached device's forwards are not a fault: " << health.err;
  simulator.AttachDevice("GONE-0001");
  ASSERT_TRUE(AllIn(4, "up"));
  TestClient back;
  // The same local port serves the device again once it is back.
  ASSERT_TRUE(back.Connect(port));
  EXPECT_TRUE(back.RoundTrip("back"));
  events.Stop();
}

TEST_F(ServeTest, CloseWhenDetachedClosesTheDevicesPortsUntilItIsBack) {
  simulator.AttachDevice("SHUT-0001");
  // With --close-when-detached, the forward is listed as closed and its port stops listening, so
  // Connect fails, unlike the refusal in the test above.
  auto serve = Serve({"--close-when-detached"}, "7777");
  ASSERT_TRUE(AllIn(1, "up"));
  const uint16_t port = LocalPort("SHUT-0001", kEcho);
  ASSERT_TRUE(simulator.DetachDevice(1));
  ASSERT_TRUE(AllIn(1, "closed"));
  TestClient refused;
  EXPECT_FALSE(refused.Connect(port));
  simulator.AttachDevice("SHUT-0001");
  ASSERT_TRUE(AllIn(1, "up"));
  TestClient back;
  // Back on the same local port as before the detach.
  ASSERT_TRUE(back.Connect(port));
  EXPECT_TRUE(back.RoundTrip("x"));
}

// Counters run from serve's start: a port closed on detach and opened
// again on return goes on counting where it was.
TEST_F(ServeTest, CountersRunSinceStartAcrossAPortClosedOnDetach) {
  simulator.AttachDevice("COUNT-0001");
  auto serve = Serve({"--close-when-detached"}, "7777");
  ASSERT_TRUE(AllIn(1, "up"));
  const uint16_t port = LocalPort("COUNT-0001", kEcho);
  // Polls the row until connections and both byte counters match: "first" is 5 bytes, so one round
  // trip gives (1, 5), and "second" adds 6 for (2, 11).
  const auto counted = [&](uint64_t connections, uint64_t bytes) {
    return WaitUntil([&] {
      const auto rows = Forwards();
      const auto found = rows.find({"COUNT-0001", kEcho});
      return found != rows.end() && found->second["connections"] == connections &&
             found->second["bytes_to_device"] == bytes && found->second["bytes_to_client"] == bytes;
    });
  };
  {
    // Each client lives only in its block and is destroyed before the counters are polled.
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.RoundTrip("first"));
  }
  ASSERT_TRUE(counted(1, 5));
  ASSERT_TRUE(simulator.DetachDevice(1));
  ASSERT_TRUE(AllIn(1, "closed"));
  EXPECT_TRUE(counted(1, 5)) << "kept while the port is closed";
  simulator.AttachDevice("COUNT-0001");
  ASSERT_TRUE(AllIn(1, "up"));
  {
    TestClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.RoundTrip("second"));
  }
  EXPECT_TRUE(counted(2, 11)) << Ctl({"list", "--json"}).out;
}

TEST_F(ServeTest, AFullRangeTakesThePortOfTheDeviceSeenLeastRecently) {
  // 20001 sits in the middle of the three-port range, so serve must skip it and has only 20000 and
  // 20002 for two devices.
  testing::HeldPort taken(20001);  // another program's, in the range
  ASSERT_EQ(taken.port(), 20001);
  simulator.AttachDevice("OLD-0001");
  simulator.AttachDevice("NEW-0001");
  auto serve = Serve({"--range", "20000-20002"}, "7778");
  ASSERT_TRUE(AllIn(2, "up"));
  EXPECT_TRUE(serve->WaitForErrors("port 20001 is taken; skipped"));
  const uint16_t oldPort = LocalPort("OLD-0001", kSerial);
  ASSERT_TRUE(simulator.DetachDevice(1));  // OLD goes first
  ASSERT_TRUE(WaitUntil([&] { return StateOf("OLD-0001", kSerial) == "waiting"; }));
  // Both devices are now away but still hold their ports, so the range has no free port left for
  // THIRD.
  ASSERT_TRUE(simulator.DetachDevice(2));
  ASSERT_TRUE(WaitUntil([&] { return StateOf("NEW-0001", kSerial) == "waiting"; }));
  simulator.AttachDevice("THIRD-0001");
  EXPECT_TRUE(serve->WaitForErrors("OLD-0001 was seen least recently")) << serve->Errors();
  // THIRD gets OLD's port because OLD was detached first, and OLD's forward is dropped from the
  // list.
  EXPECT_TRUE(WaitUntil([&] { return LocalPort("THIRD-0001", kSerial) == oldPort; }));
  EXPECT_EQ(SerialOn(oldPort), "THIRD-0001\n");
  EXPECT_EQ(Forwards().count({"OLD-0001", kSerial}), 0u);
  const std::string errors = serve->Errors();
  // find equals rfind only when the text occurs once: serve reports the taken port a single time,
  // not at each allocation.
  EXPECT_EQ(errors.find("port 20001 is taken"), errors.rfind("port 20001 is taken")) << "said once";
}

// A state file that cannot be used, corrupt or unreadable, is kept aside
// and a fresh one started.
TEST_F(ServeTest, ACorruptStateFileIsKeptAsideAndAFreshOneStarted) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // Two ways to spoil the state file; each runs against a fresh folder and a fresh serve.
  const Case cases[] = {
      {"corrupt",
       [](const std::string& path) {
         std::ofstream(path) << "{\"version\": 1, \"devices\": {\"A\": ";
       }},
      // Root reads any file: a directory is what cannot be read here.
      {"unreadable", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
  };
  simulator.AttachDevice("FRESH-0001");
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    state = Folder() + "/ports.json";
    // The file is spoiled before serve starts, so serve meets it while loading.
    each.make(state);
    auto serve = Serve({}, "7777");
    ASSERT_TRUE(AllIn(1, "up"));
    EXPECT_TRUE(serve->WaitForErrors("kept the old state file as " + state + "." + each.what + "-"))
        << serve->Errors();
    const std::string errors = serve->Errors();
    const size_t aside = errors.find(state + "." + each.what + "-");
    ASSERT_NE(aside, std::string::npos) << errors;
    // The kept name runs from the prefix to the next space in the message, e.g. the state path,
    // ".corrupt-", then whatever serve appends.
    const std::string kept = errors.substr(aside, errors.find(' ', aside) - aside);
    // The file set aside must exist at that path, and a new state file must appear that holds the
    // attached device.
    EXPECT_EQ(access(kept.c_str(), F_OK), 0) << kept;
    EXPECT_TRUE(WaitUntil([&] {
      const json file = json::parse(std::ifstream(state), nullptr, false);
      return !file.is_discarded() && file["devices"].contains("FRESH-0001");
    }));
    EXPECT_EQ(serve->Stop(), 0);
  }
}

// Which devices, which addresses and which connection: -u, -s and
// --prefer as ctl list shows them, in its text form too.
TEST_F(ServeTest, DevicesAddressesAndConnectionAsAskedAndListedAsText) {
  // PICK-0001 is attached twice, over USB and then over the network, so --prefer has two
  // connections to choose between; SKIP-0001 has USB only.
  sim::DeviceToAttach both{"PICK-0001"};
  simulator.AttachDevice(both);
  both.type = sim::ConnectionType::Network;
  both.networkAddress = "192.0.2.7";
  simulator.AttachDevice(both);
  simulator.AttachDevice("SKIP-0001");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> udids;
    std::string connection;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {{"-u", "PICK-0001"}, {"PICK-0001"}, "USB", {"127.0.0.1", "::1"}},
      {{"-s", "::1"}, {"PICK-0001", "SKIP-0001"}, "USB", {"::1"}},
      {{"-s", "127.0.0.1", "-s", "localhost"},
       {"PICK-0001", "SKIP-0001"},
       "USB",
       {"127.0.0.1", "::1"}},
      {{"--prefer", "network", "-u", "PICK-0001"}, {"PICK-0001"}, "Network", {"127.0.0.1", "::1"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.arguments[0] + " " + each.arguments[1]);
    state = Folder() + "/ports.json";
    auto serve = Serve(each.arguments, "7778");
    ASSERT_TRUE(AllIn(each.udids.size(), "up"));
    // The text form of ctl list: a header, then one space-separated row per forward with every
    // counter at 0, since no client has connected yet.
    std::string expected =
        "UDID CONNECTION DEVICE-PORT LOCAL STATE CLIENTS CONNECTIONS BYTES-TO-DEVICE "
        "BYTES-TO-CLIENT\n";
    for (const std::string& udid : each.udids) {
      const uint16_t port = LocalPort(udid, kSerial);
      std::string local;
      for (const std::string& host : each.addresses) {
        // Addresses are joined by commas in the LOCAL column, each written by HostPortText with
        // the port.
        local += (local.empty() ? "" : ",") + HostPortText(host, port);
      }
      // Only PICK-0001 has a network connection, so other devices stay USB whatever --prefer says.
      const std::string connection = udid == "PICK-0001" ? each.connection : "USB";
      expected += udid + " " + connection + " 7778 " + local + " up 0 0 0 0\n";
    }
    // A device's other connection may be announced after its forward is up.
    ProgramResult text;
    // The wait's result is not checked; the ASSERT and EXPECT after it report the last text seen.
    WaitUntil([&] {
      text = Ctl({"list"});
      return text.status == 0 && text.out == expected;
    });
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, expected);
    const bool loopback4 = std::find(each.addresses.begin(), each.addresses.end(), "127.0.0.1") !=
                           each.addresses.end();
    EXPECT_EQ(SerialOn(LocalPort("PICK-0001", kSerial)), loopback4 ? "PICK-0001\n" : "");
    EXPECT_EQ(serve->Stop(), 0);
  }
}

TEST_F(ServeTest, ASecondServeOnTheStateFileOrControlSocketRefuses) {
  auto serve = Serve({});
  ASSERT_TRUE(WaitUntil([&] { return Ctl({"health"}).status == 0; }));
  // Same state file, other control socket: refused with exit 1 because the state file is in use.
  ProgramResult second = testing::RunProgram(
      {kCli, "serve", "--port", "7777", "--state", state, "--control", "/run/other.sock"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(state + " is in use by another muxbridge serve"), std::string::npos)
      << second.err;
  const std::string other = Folder() + "/ports.json";
  // Other state file, same control socket: refused because a serve already answers there.
  ProgramResult third = testing::RunProgram(
      {kCli, "serve", "--port", "7777", "--state", other, "--control", kControl});
  EXPECT_EQ(third.status, 1);
  EXPECT_NE(third.err.find("another muxbridge serve answers there"), std::string::npos)
      << third.err;
  EXPECT_EQ(Ctl({"health"}).status, 0) << "the first one is untouched";
}

TEST_F(ServeTest, CtlAddsAndRemovesForwardsAndTellsHealth) {
  simulator.AttachDevice("CTL-0001");
  auto serve = Serve({}, "7777");
  ASSERT_TRUE(AllIn(1, "up"));
  // ctl add takes a device (`any` here) and local:device ports; serve listens on 21000 before ctl
  // returns.
  ProgramResult added = Ctl({"add", "any", "21000:7778"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(SerialOn(21000), "CTL-0001\n") << "listening as ctl returns";
  // Exit status 1 when serve refuses a request, as with a taken port or a port with no forward
  // below; 2 for a command ctl does not know.
  EXPECT_EQ(Ctl({"add", "CTL-0001", "21000:7777"}).status, 1) << "taken by the first";
  const uint16_t automatic = LocalPort("CTL-0001", kEcho);
  ProgramResult removed = Ctl({"remove", std::to_string(automatic)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  TestClient closed;
  EXPECT_FALSE(closed.Connect(automatic));
  EXPECT_EQ(Ctl({"remove", "21001"}).status, 1);
  EXPECT_EQ(Ctl({"bogus"}).status, 2);
  // The daemon away: unhealthy, every port still listening.
  simulator.Stop();
  ProgramResult health;
  ASSERT_TRUE(WaitUntil([&] {
    health = Ctl({"health"});
    return health.status == 1;
  }));
  EXPECT_NE(health.err.find("the daemon cannot be reached"), std::string::npos) << health.err;
  TestClient stillListening;
  EXPECT_TRUE(stillListening.Connect(21000));
  ASSERT_TRUE(simulator.Start());
  EXPECT_TRUE(WaitUntil([&] { return Ctl({"health"}).status == 0; }));
  EXPECT_EQ(SerialOn(21000), "CTL-0001\n");
}

// A port of the map whose device is away may be taken with ctl add; the
// device, back, leaves it to that forward.
TEST_F(ServeTest, APortTakenWithCtlAddStaysWithThatForward) {
  simulator.AttachDevice("AWAY-0001");
  auto serve = Serve({}, "7778");
  ASSERT_TRUE(AllIn(1, "up"));
  const uint16_t port = LocalPort("AWAY-0001", kSerial);
  // Stopped while AWAY-0001 is attached, so the state file holds its port; it then leaves before
  // serve starts again.
  EXPECT_EQ(serve->Stop(), 0);
  ASSERT_TRUE(simulator.DetachDevice(1));
  simulator.AttachDevice("OTHER-0001");
  serve = Serve({}, "7778");
  ASSERT_TRUE(AllIn(1, "up"));
  EXPECT_NE(LocalPort("OTHER-0001", kSerial), port) << "the away device keeps its port";
  // The port kept for the away device can still be claimed by hand.
  EXPECT_EQ(Ctl({"add", "OTHER-0001", std::to_string(port) + ":7778"}).status, 0);
  EXPECT_EQ(SerialOn(port), "OTHER-0001\n");
  simulator.AttachDevice("AWAY-0001");
  // On its return, AWAY-0001 finds its port taken; serve reports this and the ctl forward keeps
  // the port.
  EXPECT_TRUE(serve->WaitForErrors("port " + std::to_string(port) +
                                   " of AWAY-0001 is taken by a forward added with ctl"));
  EXPECT_EQ(SerialOn(port), "OTHER-0001\n");
}

TEST_F(ServeTest, ControlClientsThatMisbehaveAreClosedAlone) {
  auto serve = Serve({}, "7777");
  ASSERT_TRUE(WaitUntil([&] { return Ctl({"list"}).status == 0; }));
  ChildProcess events;
  ASSERT_TRUE(
      events.Start({kCli, "ctl", "--control", kControl, "events"}, ChildOptions::WithoutInput()));
  ASSERT_TRUE(events.WaitForOutputLines(1));
  // ConverseOnUnixSocket sends raw bytes on the control socket; each error answer is one JSON line
  // with ok false.
  EXPECT_EQ(testing::ConverseOnUnixSocket(kControl, "garbage\n"),
            "{\"error\":\"not a JSON object\",\"ok\":false}\n");
  EXPECT_EQ(testing::ConverseOnUnixSocket(kControl, "{\"command\":"),
            "{\"error\":\"the request has no line end\",\"ok\":false}\n");
  // 10 << 20 is 10 MiB of '{' with no line end; the answer must mention the length limit.
  EXPECT_NE(testing::ConverseOnUnixSocket(kControl, std::string(10 << 20, '{')).find("longer than"),
            std::string::npos);
  simulator.AttachDevice("LATE-0001");
  // 3 lines: the subscription line plus the two events, so the subscriber outlived the misbehaving
  // clients.
  EXPECT_TRUE(events.WaitForOutputLines(3));  // device-attached, forward-up
  EXPECT_NE(events.Output().find("\"event\":\"forward-up\""), std::string::npos);
  EXPECT_EQ(Ctl({"health"}).status, 0);
  struct stat status {};
  ASSERT_EQ(stat(kControl, &status), 0);
  // The control socket can be read and written by its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  events.Stop();
}

TEST_F(ServeTest, MetricsAreServedAsPrometheusText) {
  simulator.AttachDevice("METRIC-0001");
  // A free loopback port chosen by the test for the metrics listener.
  const uint16_t metrics = testing::FreeLoopbackPort();
  auto serve = Serve({"--metrics", "127.0.0.1:" + std::to_string(metrics)}, "7777");
  ASSERT_TRUE(AllIn(1, "up"));
  TestClient client;
  ASSERT_TRUE(client.Connect(LocalPort("METRIC-0001", kEcho)));
  // "12345" is 5 bytes, so the to_device byte counter reads 5, and one connection is still open
  // while scraping.
  ASSERT_TRUE(client.RoundTrip("12345"));
  TestClient scraper;
  ASSERT_TRUE(scraper.Connect(metrics));
  ASSERT_TRUE(scraper.Send("GET /metrics HTTP/1.0\r\n\r\n"));
  const std::string answer = scraper.Receive(1 << 20);
  // rfind at position 0 tests that the answer starts with the status line; Content-Type version
  // 0.0.4 is the Prometheus text format.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  // local_port 20000 is the first port of the default range, taken by the only forward here.
  EXPECT_NE(answer.find("muxbridge_forward_bytes_total{udid=\"METRIC-0001\",device_port=\"7777\","
                        "local_port=\"20000\",direction=\"to_device\"} 5"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("muxbridge_forward_connections_open{udid=\"METRIC-0001\","
                        "device_port=\"7777\",local_port=\"20000\"} 1"),
            std::string::npos);
  EXPECT_NE(answer.find("muxbridge_device_attached{udid=\"METRIC-0001\"} 1"), std::string::npos);
}

TEST_F(ServeTest, ConfigFileIsReadAgainOnHangUpKeepingOpenTunnels) {
  simulator.AttachDevice("CONF-0001");
  const std::string config = Folder() + "/serve.toml";
  // Ports come from the config file, not from --port; without --range, the test expects the first
  // forward on 20000.
  std::ofstream(config) << "ports = [7777]\n";
  auto child = std::make_unique<ChildProcess>();
  ASSERT_TRUE(
      child->Start({kCli, "serve", "--config", config, "--state", state, "--control", kControl},
                   ChildOptions::WithoutInput()));
  ASSERT_TRUE(AllIn(1, "up"));
  TestClient open;
  ASSERT_TRUE(open.Connect(20000));
  ASSERT_TRUE(open.RoundTrip("before"));
  std::ofstream(config) << "ports = [7777, 7778]\n";
  // SIGHUP rereads the file: the added port 7778 gets a forward while the open tunnel stays.
  child->Signal(SIGHUP);
  ASSERT_TRUE(AllIn(2, "up"));
  EXPECT_TRUE(open.RoundTrip("after")) << "the tunnel stays";
  EXPECT_EQ(SerialOn(LocalPort("CONF-0001", kSerial)), "CONF-0001\n");
  // New addresses are not taken by the forwards that listen: it says so.
  std::ofstream(config) << "ports = [7777, 7778]\nsources = [\"::1\"]\n";
  child->Signal(SIGHUP);
  EXPECT_TRUE(child->WaitForErrors("new listen addresses apply to forwards that start listening"));
  EXPECT_TRUE(open.RoundTrip("still")) << "the tunnel stays";
  // A truncated file fails to parse; serve keeps its settings and keeps running, so Stop still
  // sees exit status 0.
  std::ofstream(config) << "ports = [";
  child->Signal(SIGHUP);
  EXPECT_TRUE(child->WaitForErrors("settings kept as they were"));
  EXPECT_EQ(child->Stop(), 0);
}

// READY comes once every forward of the devices present listens, or can
// not be had: a range too small for them all still gets it, and health
// says which ports have none.
TEST_F(ServeTest, TellsSystemdOnceEveryForwardListens) {
  struct Case {
    const char* range;
    size_t listening;
    int health;
  };
  // 8 devices times two ports is 16 forwards: the 100-port range takes them all, the 10-port range
  // only 10, which leaves health at 1.
  const Case cases[] = {{"20000-20099", 16, 0}, {"20100-20109", 10, 1}};
  for (int i = 0; i < 8; ++i) simulator.AttachDevice("READY-000" + std::to_string(i));
  for (const Case& each : cases) {
    SCOPED_TRACE(each.range);
    const std::string notify = "/run/notify.sock";
    // bind fails if the path already exists, so the previous case's socket is removed first.
    unlink(notify.c_str());
    UniqueFd listener(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Set before Serve, and unset after the loop so that later tests do not carry it.
    setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    state = Folder() + "/ports.json";
    auto serve = Serve({"--range", each.range});
    timeval timeout{10, 0};
    // A 10-second receive timeout keeps recv from blocking forever if READY never comes; a
    // datagram already queued is still read.
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char message[512] = {};
    // One byte short of the buffer, so the message stays NUL-terminated for std::string.
    ASSERT_GT(recv(listener.get(), message, sizeof message - 1, 0), 0);
    EXPECT_EQ(std::string(message).rfind("READY=1", 0), 0u) << message;
    // By then every forward of the devices present that has a port listens.
    const auto rows = Forwards();
    // Only forwards that got a port are listed, and each of them is up.
    EXPECT_EQ(rows.size(), each.listening);
    for (const auto& [key, row] : rows) {
      EXPECT_EQ(row["state"], "up") << key.first;
      if (key.second == kSerial) {
        EXPECT_EQ(SerialOn(row["local_port"].get<uint16_t>()), key.first + "\n");
      }
    }
    const ProgramResult health = Ctl({"health"});
    EXPECT_EQ(health.status, each.health) << health.err;
    if (each.health != 0) {
      // health names the forwards left without a port and the range that ran out.
      EXPECT_NE(health.err.find("is not forwarded: no free port in " + std::string(each.range)),
                std::string::npos)
          << health.err;
    }
    EXPECT_EQ(serve->Stop(), 0);
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace muxbridge
