// serve's policy pieces on their own: the port map and its state file, the
// control language and socket, the metrics text and the settings.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/serve/control_protocol.h"
#include "cli/serve/control_server.h"
#include "cli/serve/metrics_text.h"
#include "cli/serve/port_map.h"
#include "cli/serve/serve_settings.h"
#include "cli/serve/state_file.h"
#include "platform/event_loop.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge::cli::serve {
namespace {

using nlohmann::json;

// Predicates for Assign that treat no port as taken and no device as attached, so every port in
// the range is free to hand out and every holder may be evicted.
const auto kNothingTaken = [](uint16_t) { return false; };
const auto kNoneAttached = [](const std::string&) { return false; };

// mkdtemp fills in the X's of the array itself, so returning `name` returns the path of the folder
// it created.
std::string TemporaryFolder() {
  char name[] = "/tmp/serve-units-XXXXXX";
  EXPECT_NE(mkdtemp(name), nullptr);
  return name;
}

// Trace: in 20000-20003 with 20001 taken, A:22 gets 20000, A:80 skips 20001 for 20002, and B:22
// gets 20003. That fills the range, so C must evict: B was seen at 50 and A at 100, so B, the
// smaller time, gives up 20003.
TEST(PortMapTest, DevicesKeepTheirPortsSkipTakenOnesAndTheLeastSeenGivesWay) {
  PortMap map(PortRange{20000, 20003});
  std::optional<PortMap::Assignment> evicted;
  const auto taken = [](uint16_t port) { return port == 20001; };
  EXPECT_EQ(map.Assign("A", 22, taken, kNoneAttached, evicted), 20000);
  EXPECT_EQ(map.Assign("A", 80, taken, kNoneAttached, evicted), 20002) << "20001 is taken";
  EXPECT_EQ(map.Assign("A", 22, taken, kNoneAttached, evicted), 20000) << "kept";
  map.Seen("A", 100);
  EXPECT_EQ(map.Assign("B", 22, taken, kNoneAttached, evicted), 20003);
  map.Seen("B", 50);
  // Nothing is evicted while a free port remains.
  EXPECT_FALSE(evicted);
  // Full: B, seen longest ago, gives its port to C.
  EXPECT_EQ(map.Assign("C", 22, taken, kNoneAttached, evicted), 20003);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->serial, "B");
  // After eviction B no longer holds a port for device port 22.
  EXPECT_FALSE(map.Find("B", 22));
  // An attached device never gives way; nothing is left then.
  const auto attached = [](const std::string&) { return true; };
  // Every serial counts as attached here, so no holder may give way and Assign returns no port.
  EXPECT_FALSE(map.Assign("D", 22, taken, attached, evicted));
  // A port outside the range, chosen by hand, stays with its owner.
  EXPECT_TRUE(map.Put("D", 22, 30000));
  EXPECT_FALSE(map.Put("E", 22, 30000));
  EXPECT_EQ(map.Owner(30000)->serial, "D");
}

// A full range gives way only with ports `skip` allows: the least seen
// device keeps a port that a forward added by hand holds.
TEST(PortMapTest, AFullRangeGivesAwayOnlyPortsSkipAllows) {
  // `held` lists the ports that `skip` rules out, `port` is the port NEW should get (none when
  // nothing can be freed), and `evicted` is the serial that should give way, empty when none does.
  struct Case {
    std::vector<uint16_t> held;  // ruled out by skip
    std::optional<uint16_t> port;
    std::string evicted;
  };
  // With two ports, OLDEST (seen at 10) holds 20000 and OLDER (seen at 20) holds 20001. With
  // nothing held, OLDEST yields 20000. When 20000 is held, OLDEST keeps it and OLDER yields 20001.
  // When both are held, NEW gets nothing and no one is evicted.
  const std::vector<Case> cases = {
      {{}, 20000, "OLDEST"},
      {{20000}, 20001, "OLDER"},
      {{20000, 20001}, std::nullopt, ""},
  };
  for (const Case& each : cases) {
    // Each case gets a fresh map, so an eviction in one case does not carry into the next.
    PortMap map(PortRange{20000, 20001});
    std::optional<PortMap::Assignment> evicted;
    map.Assign("OLDEST", 22, kNothingTaken, kNoneAttached, evicted);
    map.Assign("OLDER", 22, kNothingTaken, kNoneAttached, evicted);
    map.Seen("OLDEST", 10);
    map.Seen("OLDER", 20);
    const auto skip = [&](uint16_t port) {
      return std::find(each.held.begin(), each.held.end(), port) != each.held.end();
    };
    EXPECT_EQ(map.Assign("NEW", 22, skip, kNoneAttached, evicted), each.port);
    // An empty optional maps to "", so the same comparison covers the case where no one is
    // evicted.
    EXPECT_EQ(evicted ? evicted->serial : "", each.evicted);
    // A held port must still be owned by someone other than NEW, which also requires Owner to find
    // an owner for it.
    for (const uint16_t port : each.held) EXPECT_NE(map.Owner(port)->serial, "NEW");
  }
}

// The round trip compares the JSON of both maps, so serials, ports and last-seen times must all
// survive. Each bad form must be refused: a non-object, a version other than the integer 1, a
// missing device table, port 0, a non-numeric key, a port above 65535, one local port held by two
// devices, and a non-numeric last-seen value.
TEST(PortMapTest, StateFormRoundTripsAndBadFormsAreRefused) {
  PortMap map(PortRange{});
  std::optional<PortMap::Assignment> evicted;
  map.Assign("00008030-001A35E22E38802E", 22, kNothingTaken, kNoneAttached, evicted);
  map.Assign("X", 8100, kNothingTaken, kNoneAttached, evicted);
  map.Seen("X", 1234);
  std::string error;
  // FromJson fills `error` when it refuses, and the assertion prints it.
  const auto back = PortMap::FromJson(map.ToJson(), PortRange{}, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->ToJson(), map.ToJson());
  const std::vector<std::string> bad = {
      R"([])",
      R"({"version": 2, "devices": {}})",
      R"({"version": "1", "devices": {}})",
      R"({"version": 1.5, "devices": {}})",
      R"({"version": null, "devices": {}})",
      R"({"version": 1})",
      R"({"version": 1, "devices": {"A": {"ports": {"22": 0}}}})",
      R"({"version": 1, "devices": {"A": {"ports": {"x": 20000}}}})",
      R"({"version": 1, "devices": {"A": {"ports": {"22": 70000}}}})",
      R"({"version": 1, "devices": {"A": {"ports": {"22": 20000}}, "B": {"ports": {"22": 20000}}}})",
      R"({"version": 1, "devices": {"A": {"last_seen_ms": "x", "ports": {}}}})",
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(PortMap::FromJson(json::parse(text), PortRange{}, error)) << text;
  }
}

// Only "FIRST-LAST" with both ends between 1 and 65535 and FIRST not above LAST is accepted; empty
// input, a lone number, a reversed range, 0, 65536, non-digits and a missing end are refused.
TEST(PortRangeTest, ParsesOnlyOrderedRanges) {
  EXPECT_EQ(ParsePortRange("1-65535")->last, 65535);
  for (const char* bad : {"", "5", "10-5", "0-10", "1-65536", "a-b", "-5", "5-"}) {
    EXPECT_FALSE(ParsePortRange(bad)) << bad;
  }
}

// The state file sits under a folder that does not exist yet. Locking creates that folder with
// owner-only permissions. While `first` holds the lock, a second StateFile on the same path is
// refused with a message naming the path.
TEST(StateFileTest, WritesAtomicallyLocksAndKeepsACorruptFileAside) {
  const std::string folder = TemporaryFolder();
  const std::string path = folder + "/deep/ports.json";
  StateFile first(path);
  Error error;
  ASSERT_TRUE(first.Lock(error)) << error.ToText();
  struct stat status {};
  ASSERT_EQ(stat((folder + "/deep").c_str(), &status), 0);
  // Masking with 0777 compares only the permission bits, not the file type.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  StateFile second(path);
  EXPECT_FALSE(second.Lock(error));
  EXPECT_EQ(error.what(), path + " is in use by another muxbridge serve");
  std::string note;
  EXPECT_FALSE(first.Read(note)) << "none yet";
  ASSERT_TRUE(first.Write("{\"a\": 1}\n", error));
  EXPECT_EQ(*first.Read(note), "{\"a\": 1}\n");
  // access returning nonzero means no ".tmp" file remains after Write.
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "no temporary file left";
  // SetAside moves the file to a name beginning with path + ".corrupt-" and reports it in `note`;
  // afterwards Read finds nothing, as it does before the first write.
  first.SetAside("corrupt", note);
  EXPECT_NE(note.find(path + ".corrupt-"), std::string::npos) << note;
  EXPECT_FALSE(first.Read(note)) << "a fresh start";
}

TEST(ControlProtocolTest, RequestsParseFromLinesAndWords) {
  struct Case {
    const char* line;
    bool ok;
    ControlRequest::Kind kind;
  };
  // Refused lines: an empty udid, local port 0, a negative or quoted port, an unknown command, a
  // non-string command, a non-object, non-JSON text and truncated JSON.
  const Case cases[] = {
      {R"({"command": "list"})", true, ControlRequest::Kind::List},
      {R"({"command": "health"})", true, ControlRequest::Kind::Health},
      {R"({"command": "events"})", true, ControlRequest::Kind::Events},
      {R"({"command": "add", "udid": "any", "local": 1, "device": 22})", true,
       ControlRequest::Kind::Add},
      {R"({"command": "remove", "local": 20000})", true, ControlRequest::Kind::Remove},
      {R"({"command": "add", "udid": "", "local": 1, "device": 22})", false, {}},
      {R"({"command": "add", "udid": "A", "local": 0, "device": 22})", false, {}},
      {R"({"command": "remove", "local": -1})", false, {}},
      {R"({"command": "remove", "local": "20000"})", false, {}},
      {R"({"command": "reboot"})", false, {}},
      {R"({"command": 5})", false, {}},
      {R"([1, 2])", false, {}},
      {"garbage", false, {}},
      {"{\"command\": \"li", false, {}},
  };
  for (const Case& each : cases) {
    std::string error;
    const auto request = ParseRequest(each.line, error);
    EXPECT_EQ(request.has_value(), each.ok) << each.line;
    if (request) {
      EXPECT_EQ(request->kind, each.kind) << each.line;
      // Printing a parsed request, parsing that text and printing it again must give the same
      // line, so RequestLine and ParseRequest agree.
      EXPECT_EQ(RequestLine(*request), RequestLine(*ParseRequest(RequestLine(*request), error)));
    } else {
      EXPECT_FALSE(error.empty()) << each.line;
    }
  }
  std::string error;
  // In the word form, the third word "LOCAL:DEVICE" splits into local port 20000 and device port
  // 22.
  const auto add = RequestFromWords({"add", "00008030-001A35E22E38802E", "20000:22"}, error);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->localPort, 20000);
  EXPECT_EQ(add->devicePort, 22);
  // Bad word lists: none at all, a misspelled command, add without a port pair, add with a lone
  // port or local port 0, remove without a port or with a non-numeric one, and list with an extra
  // word.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{},
                                             {"lsit"},
                                             {"add", "any"},
                                             {"add", "any", "20000"},
                                             {"add", "any", "0:22"},
                                             {"remove"},
                                             {"remove", "x"},
                                             {"list", "extra"}}) {
    // The empty list has no first word to print, hence the guard.
    EXPECT_FALSE(RequestFromWords(bad, error)) << (bad.empty() ? "" : bad[0]);
  }
  // ErrorReply replaces the invalid byte 0xff with the UTF-8 replacement character (EF BF BD), so
  // the reply still parses as JSON.
  EXPECT_EQ(json::parse(ErrorReply("bad \xff byte"))["error"], "bad \xef\xbf\xbd byte");
}

// ctl reads what answers on the socket: a reply of the wrong shape is
// shown as far as it goes, never thrown on.
TEST(ControlProtocolTest, RepliesOfAnyShapeAreReadWithoutThrowing) {
  const json row = json::parse(
      R"({"udid": "A", "connection": "USB", "device_port": 22, "local_port": 20000,
          "addresses": ["127.0.0.1", "::1"], "state": "up", "clients": 1, "connections": 2,
          "bytes_to_device": 3, "bytes_to_client": 4})");
  // The list line holds udid, connection, device port, each address joined to the local port (IPv6
  // in brackets, comma-separated), state, clients, connections, bytes to device and bytes to
  // client.
  EXPECT_EQ(ListLine(row), "A USB 22 127.0.0.1:20000,[::1]:20000 up 1 2 3 4");
  struct Case {
    const char* reply;
    std::string line;
  };
  // A field that is missing or of the wrong type falls back. The udid and state print empty, the
  // connection prints "-", and numbers print 0. The address list prints "-" when no string
  // remains. In the second case 70000 becomes 0, the non-string address 1 is dropped, and clients
  // 1.5 becomes 0.
  const Case cases[] = {
      {R"({"udid": 5, "device_port": "22", "local_port": -1, "addresses": "x", "state": []})",
       " - 0 -:0  0 0 0 0"},
      {R"({"local_port": 70000, "addresses": [1, "127.0.0.1"], "clients": 1.5})",
       " - 0 127.0.0.1:0  0 0 0 0"},
      {R"([1, 2])", " - 0 -:0  0 0 0 0"},
      {R"("text")", " - 0 -:0  0 0 0 0"},
  };
  for (const Case& each : cases) {
    const json reply = json::parse(each.reply);
    EXPECT_EQ(ListLine(reply), each.line) << each.reply;
    // None of these replies has a boolean "ok", a string "error" or an array "forwards", so each
    // accessor yields false, its default, or an empty list.
    EXPECT_FALSE(FlagAt(reply, "ok")) << each.reply;
    EXPECT_EQ(TextAt(reply, "error", "refused"), "refused") << each.reply;
    EXPECT_TRUE(ArrayAt(reply, "forwards").empty()) << each.reply;
  }
  // The string "yes" and the integer 1 are not booleans, so FlagAt reads both as false, and a list
  // under "error" falls back to the default text.
  const json refused = json::parse(R"({"ok": "yes", "error": ["no"], "healthy": 1})");
  EXPECT_FALSE(FlagAt(refused, "ok"));
  EXPECT_FALSE(FlagAt(refused, "healthy"));
  EXPECT_EQ(TextAt(refused, "error", "refused"), "refused");
}

TEST(MetricsTextTest, ExposesEachForwardWithEscapedLabels) {
  ServeStatus status;
  ForwardRow row;
  // The udid holds a quote, a backslash and a newline, which the metrics labels must escape.
  row.udid = "A\"B\\C\nD";
  row.devicePort = 22;
  row.localPort = 20000;
  row.state = "up";
  row.stats.bytesToDevice = 5;
  row.stats.bytesToClient = 7;
  row.stats.connections = 2;
  row.stats.clientsNow = 1;
  row.stats.failures["device A not attached"] = 3;
  status.forwards.push_back(row);
  // Device A, recorded as not attached, must show the value 0.
  status.devices["A"] = false;
  status.daemonReconnects = 4;
  const std::string text = MetricsText(status);
  // The expected label text uses backslash escapes for the quote, the backslash and the newline.
  const std::string labels = R"(udid="A\"B\\C\nD",device_port="22",local_port="20000")";
  for (const std::string& line : {
           "muxbridge_forward_bytes_total{" + labels + ",direction=\"to_device\"} 5",
           "muxbridge_forward_bytes_total{" + labels + ",direction=\"to_client\"} 7",
           "muxbridge_forward_connections_total{" + labels + "} 2",
           "muxbridge_forward_connections_open{" + labels + "} 1",
           "muxbridge_forward_connection_failures_total{" + labels +
               ",reason=\"device A not attached\"} 3",
           std::string("muxbridge_forwards_up 1"),
           std::string("muxbridge_daemon_reconnects_total 4"),
           std::string("muxbridge_device_attached{udid=\"A\"} 0"),
       }) {
    // Requiring the trailing "\n" makes each expectation match a whole line, not a prefix.
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.back(), '\n');
}

// The file sets ports, range, udids, metrics and close_when_detached. The flags override range and
// udids, and add a source and a preference. Settings named only in the file (ports, metrics,
// close_when_detached) survive resolution.
TEST(ServeSettingsTest, FlagsWinOverTheConfigFile) {
  const std::string folder = TemporaryFolder();
  const std::string config = folder + "/serve.toml";
  std::ofstream(config) << "ports = [22, 8100]\nrange = \"30000-30100\"\nudids = [\"A\"]\n"
                           "metrics = \"127.0.0.1:9100\"\nclose_when_detached = true\n";
  ServeFlags flags;
  std::string error;
  ASSERT_TRUE(ParseServeArguments(
      {"--config", config, "--range=40000-40010", "-u", "B", "-s", "[::1]", "--prefer", "network"},
      flags, error))
      << error;
  ServeSettings settings;
  ASSERT_TRUE(ResolveSettings(flags, settings, error)) << error;
  EXPECT_EQ(settings.devicePorts, (std::vector<uint16_t>{22, 8100}));
  EXPECT_EQ(settings.range.first, 40000);
  EXPECT_EQ(settings.udids, (std::vector<std::string>{"B"}));
  ASSERT_EQ(settings.sources.size(), 1u);
  // The brackets of "[::1]" are not kept in the stored host.
  EXPECT_EQ(settings.sources[0].host, "::1");
  EXPECT_EQ(settings.metrics->port, 9100);
  EXPECT_TRUE(settings.closeWhenDetached);
  EXPECT_EQ(settings.prefer, ConnectionType::Network);
}

// Each address is bound once however often it is named: a second bind of
// one would make every port look taken.
TEST(ServeSettingsTest, ListenAddressesNamedTwiceAreTakenOnce) {
  const std::string folder = TemporaryFolder();
  struct Case {
    std::vector<std::string> arguments;
    std::string file;
    std::vector<std::string> hosts;
    std::vector<bool> optional;
  };
  const std::vector<Case> cases = {
      {{"-s", "127.0.0.1", "-s", "127.0.0.1"}, "", {"127.0.0.1"}, {false}},
      {{"-s", "localhost", "-s", "127.0.0.1"}, "", {"127.0.0.1", "::1"}, {false, true}},
      {{"-s", "localhost", "-s", "[0:0::1]"}, "", {"127.0.0.1", "::1"}, {false, false}},
      {{},
       "sources = [\"::1\", \"localhost\", \"127.0.0.1\"]",
       {"::1", "127.0.0.1"},
       {false, false}},
  };
  for (const Case& each : cases) {
    // "--port 22" makes the arguments valid apart from the sources under test.
    std::vector<std::string> arguments = {"--port", "22"};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    if (!each.file.empty()) {
      // Each case that has file text rewrites the same file before it is passed with --config.
      std::ofstream(folder + "/sources.toml") << each.file << "\n";
      arguments.insert(arguments.end(), {"--config", folder + "/sources.toml"});
    }
    ServeFlags flags;
    ServeSettings settings;
    std::string error;
    ASSERT_TRUE(ParseServeArguments(arguments, flags, error) &&
                ResolveSettings(flags, settings, error))
        << error;
    std::vector<std::string> hosts;
    std::vector<bool> optional;
    for (const ListenAddress& address : settings.sources) {
      hosts.push_back(address.host);
      optional.push_back(address.optional);
    }
    EXPECT_EQ(hosts, each.hosts) << each.file;
    EXPECT_EQ(optional, each.optional) << each.file;
  }
}

TEST(ServeSettingsTest, BadArgumentsAndFilesSayWhatIsWrong) {
  const std::string folder = TemporaryFolder();
  struct Case {
    std::vector<std::string> arguments;
    std::string file;  // the config file's text, when there is one
    std::string error;
  };
  // Each expected error is a substring. Config-file cases append --config, so an empty argument
  // list still reaches the file's own error; ":1: " marks where the text breaks.
  const std::vector<Case> cases = {
      {{}, "", "serve needs --port"},
      {{"--port", "22,x"}, "", "'22,x' is not DEVICEPORT"},
      {{"--port", "22", "--range", "9-1"}, "", "'9-1' is not a range"},
      {{"--port", "22", "--prefer", "wifi"}, "", "--prefer takes usb or network"},
      {{"--port", "22", "--metrics", "localhost:9"}, "", "not ADDR:PORT"},
      {{"--port", "22", "-s", "[::1"}, "", "'[::1' to listen on: expected a numeric"},
      {{"--port", "22", "--bogus"}, "", "unknown option '--bogus'"},
      {{"--port"}, "", "'--port' is unknown or lacks its value"},
      {{"--port", "22", "extra"}, "", "unexpected argument 'extra'"},
      {{}, "ports = [22", ":1: "},
      {{}, "ports = [0]", "ports: each must be a port"},
      {{}, "colour = 1", "unknown setting 'colour'"},
      {{}, "ports = [22]\nprefer = 3", "prefer has the wrong type"},
      {{}, "ports = [22]\nsources = [3]", "sources must be a list of addresses"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> arguments = each.arguments;
    if (!each.file.empty()) {
      std::ofstream(folder + "/bad.toml") << each.file;
      arguments.insert(arguments.end(), {"--config", folder + "/bad.toml"});
    }
    ServeFlags flags;
    ServeSettings settings;
    std::string error;
    // `&&` stops at the first failing stage, so `error` holds that stage's message.
    EXPECT_FALSE(ParseServeArguments(arguments, flags, error) &&
                 ResolveSettings(flags, settings, error))
        << each.error;
    EXPECT_NE(error.find(each.error), std::string::npos) << error << " / " << each.error;
  }
}

// A control server on a loop thread, answering every request line with
// itself (and subscribing on "sub").
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler echoes each line with "echo " in front. "sub" subscribes the connection to
    // broadcasts, and "bye" ends it; the test shows nothing after "bye" is answered.
    server_ = std::make_unique<ControlServer>(loop_, [](const std::string& line) {
      return ControlServer::Answer{"echo " + line, line == "sub", line == "bye"};
    });
    Error error;
    // Listen runs before the loop thread starts, so the socket exists before any test connects.
    ASSERT_TRUE(server_->Listen(path_, error)) << error.ToText();
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    // The server is reset inside a task posted to the loop, so it is destroyed on the loop's
    // thread, not the test's.
    loop_.Post([this] { server_.reset(); });
    loop_.Quit();
    thread_.join();
  }
  std::string Converse(const std::string& lines) {
    return testing::ConverseOnUnixSocket(path_, lines);
  }

  const std::string path_ = "/run/serve-control.sock";
  EventLoop loop_;
  std::unique_ptr<ControlServer> server_;
  std::thread thread_;
};

TEST_F(ControlServerTest, AnswersLinesAndRefusesBadInputWithoutTouchingOthers) {
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  // Only the owner may read or write the control socket.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A subscriber stays connected through the others' faults.
  UniqueFd subscriber = testing::ConnectUnix(path_);
  ASSERT_TRUE(subscriber.valid());
  ASSERT_EQ(send(subscriber.get(), "sub\n", 4, MSG_NOSIGNAL), 4);
  // CRLF endings are accepted. After "bye" the connection ends, so "never" gets no answer.
  EXPECT_EQ(Converse("a\nb\r\nbye\nnever\n"), "echo a\necho b\necho bye\n");
  // Text that ends without a newline gets a JSON error reply, not silence.
  EXPECT_EQ(Converse("half a line"), "{\"error\":\"the request has no line end\",\"ok\":false}\n");
  const std::string huge(10 * 1024 * 1024, 'x');
  // A 10 MiB line is refused with the 65536-byte limit named. The subscriber must still receive
  // the broadcast afterwards.
  EXPECT_NE(Converse(huge + "\n").find("request line longer than 65536 bytes"), std::string::npos);
  // Broadcast is posted to the loop thread, which runs the server.
  loop_.Post([this] { server_->Broadcast("event"); });
  std::string received;
  // The subscriber's stream must be its own echo followed by the broadcast event, polled without
  // blocking until both arrive.
  ASSERT_TRUE(testing::WaitUntil([&] {
    char buffer[64];
    const ssize_t count = recv(subscriber.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) received.append(buffer, static_cast<size_t>(count));
    return received == "echo sub\nevent\n";
  })) << received;
}

// A subscriber that goes away is let go at once, not at the next event
// (and does not keep the loop busy meanwhile).
TEST_F(ControlServerTest, ASubscriberThatClosesIsDroppedWithoutABroadcast) {
  UniqueFd subscriber = testing::ConnectUnix(path_);
  ASSERT_TRUE(subscriber.valid());
  ASSERT_EQ(send(subscriber.get(), "sub\n", 4, MSG_NOSIGNAL), 4);
  // The count starts at -1 and the posted task sets it to the real count, so waiting for a
  // non-negative value means the loop has answered.
  const auto clients = [this] {
    std::atomic<int> count{-1};
    loop_.Post([&] { count = static_cast<int>(server_->clientCount()); });
    EXPECT_TRUE(testing::WaitUntil([&] { return count >= 0; }));
    return count.load();
  };
  // Read before closing: unread bytes would make the close a reset.
  std::string received;
  ASSERT_TRUE(testing::WaitUntil([&] {
    char buffer[64];
    const ssize_t count = recv(subscriber.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) received.append(buffer, static_cast<size_t>(count));
    return received == "echo sub\n";
  })) << received;
  ASSERT_EQ(clients(), 1);
  // Closing the client must bring the count to 0 with no broadcast sent.
  subscriber.reset();
  EXPECT_TRUE(testing::WaitUntil([&] { return clients() == 0; }));
}

TEST_F(ControlServerTest, APathWhereAServerAnswersIsRefused) {
  // The second server shares the loop and has no handler; Listen must fail because a live server
  // already answers at that path.
  ControlServer second(loop_, nullptr);
  Error error;
  EXPECT_FALSE(second.Listen(path_, error));
  EXPECT_NE(error.what().find("another muxbridge serve answers there"), std::string::npos);
}

}  // namespace
}  // namespace muxbridge::cli::serve
