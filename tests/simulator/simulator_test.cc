// The simulator over its sockets (no library protocol code): events to
// listeners in both wire formats, and the device services.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/unix_socket_file.h"
#include "plist/plist_dict.h"
#include "plist/plist_node.h"
#include "plist/xml_plist_reader.h"
#include "simulator/accept_pacer.h"
#include "simulator/device_profile.h"
#include "simulator/pseudo_random_stream.h"
#include "simulator/recording.h"
#include "simulator/request_builder.h"
#include "simulator/unix_service_server.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/raw_client.h"
#include "testing/hand_made_daemon.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/lockdown_frame.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge::sim {
namespace {

// Used as the poll timeout before each lockdown read, so an answer that never comes fails that
// assertion after ten seconds instead of blocking the test.
constexpr int kIoDeadlineMs = 10000;

using testing::RawClient;

// Turns built packets into strings, so they compare directly with what RawClient reads back.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The port goes through SwapPortBytes before it is written as PortNumber; the default tag 7 is the
// one OpenEchoTunnel and the tests expect back in ResultPacket(7, ...).
std::vector<unsigned char> ConnectRequest(int32_t deviceId, uint16_t port, uint32_t tag = 7) {
  return Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", deviceId) +
                          IntegerPair("PortNumber", SwapPortBytes(port))),
                tag);
}

// Each test gets its own simulator, and SetUp stops the test at once if that simulator cannot
// start.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simulator_.Start()); }

  // A client tunnelled to `port` of `deviceId`; true once its echo works.
  bool OpenEchoTunnel(RawClient& client, int32_t deviceId, uint16_t port) {
    // The checks short-circuit in order: a Connect answered with anything but Ok returns false
    // without sending the ping. It only holds for ports whose service echoes.
    return client.Send(ConnectRequest(deviceId, port)) &&
           client.ReadPacket() == Text(ResultPacket(7, UsbmuxdResult::Ok)) &&
           client.Send({'p', 'i', 'n', 'g'}) && client.Read(4) == "ping";
  }
  // Observer lines, collected.
  void CollectLines() {
    // The lock guards lines_, which the observer callback appends to while WaitForLine reads it.
    simulator_.SetObserver([this](const std::string& line) {
      MutexLock lock(linesLock_);
      lines_.push_back(line);
    });
  }
  bool WaitForLine(const std::string& line) {
    // Matches a whole line exactly and keeps re-checking through WaitUntil. It is false if the
    // line never shows up within WaitUntil's limit.
    return testing::WaitUntil([&] {
      MutexLock lock(linesLock_);
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

  UsbmuxdSimulator simulator_;
  Mutex linesLock_;
  std::vector<std::string> lines_ GUARDED_BY(linesLock_);
};

// restart picks Restart over detaching the first device; secondEnds says whether the tunnel to the
// second device must end as well.
struct UnplugCase {
  const char* name;
  bool restart;  // else: the first device is detached
  bool secondEnds;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const UnplugCase& c, std::ostream* out) { *out << c.name; }

class UnplugTest : public SimulatorTest, public ::testing::WithParamInterface<UnplugCase> {};

// A tunnel open to a device ends when it goes, as on an unplug; tunnels to
// other devices carry on.
TEST_P(UnplugTest, EndsTheTunnelsToTheDevicesThatGo) {
  // The policy's service applies to every device, so both tunnels below reach an echo on 7777.
  simulator_.policy().AddService(7777, ServiceConfig::Echo());
  const int32_t first = simulator_.AttachDevice("first");
  const int32_t second = simulator_.AttachDevice("second");
  RawClient toFirst(simulator_.socketPath());
  RawClient toSecond(simulator_.socketPath());
  ASSERT_TRUE(OpenEchoTunnel(toFirst, first, 7777));
  ASSERT_TRUE(OpenEchoTunnel(toSecond, second, 7777));
  // A restart drops every device and so both tunnels. A detach drops only the first.
  if (GetParam().restart) {
    simulator_.Restart();
  } else {
    ASSERT_TRUE(simulator_.DetachDevice(first));
  }
  EXPECT_TRUE(toFirst.AtEnd());
  if (GetParam().secondEnds) {
    EXPECT_TRUE(toSecond.AtEnd());
  } else {
    // A round trip on the second tunnel shows it still works after the first device went.
    EXPECT_TRUE(toSecond.Send({'m', 'o', 'r', 'e'}));
    EXPECT_EQ(toSecond.Read(4), "more");
  }
  // Cut short by the simulator, not ended by the client.
  for (size_t i = 0; i < (GetParam().secondEnds ? 2u : 1u); ++i) {
    ServiceRecord record;
    ASSERT_TRUE(simulator_.WaitForServiceRecord(7777, i, record));
    // completed false marks a service that was cut off rather than ended by its client.
    EXPECT_FALSE(record.completed);
    if (!GetParam().secondEnds) {
      // After a detach, the only record is the first device's, because the second tunnel is still
      // open.
      EXPECT_EQ(record.deviceId, first);
    }
  }
}

// Test names come from the case's name field, such as
// Unplugs/UnplugTest.EndsTheTunnelsToTheDevicesThatGo/Detach.
INSTANTIATE_TEST_SUITE_P(Unplugs, UnplugTest,
                         ::testing::Values(UnplugCase{"Detach", false, false},
                                           UnplugCase{"Restart", true, true}),
                         [](const ::testing::TestParamInfo<UnplugCase>& info) {
                           return std::string(info.param.name);
                         });

// What an entry of "DeviceList" or an "Attached" event says of a device.
struct Seen {
  int32_t deviceId = 0;
  std::string type;
  std::string serial;
  Bytes address;
  // The defaulted comparison covers all four fields, so the address bytes must match exactly too.
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << seen.deviceId << " " << seen.type << " " << seen.serial << " (" << seen.address.size()
       << " address bytes)";
}

// Only the Properties dictionary is read. Without it the result keeps every default (id 0, empty
// strings and address), which matches no expected device.
Seen SeenIn(const PlistDict& entry) {
  Seen seen;
  const PlistDict* properties = entry.GetDict("Properties");
  if (properties == nullptr) return seen;
  properties->GetInteger("DeviceID", seen.deviceId);
  properties->GetString("ConnectionType", seen.type);
  properties->GetString("SerialNumber", seen.serial);
  properties->GetData("NetworkAddress", seen.address);
  return seen;
}

// Skips the 16-byte packet header and parses the rest as an XML plist. A packet of 16 bytes or
// fewer gives an empty dictionary. The reader's result is not checked; callers compare the fields
// they need.
PlistDict BodyOf(const std::string& packet) {
  PlistDict body;
  if (packet.size() > 16) ReadXmlPlist(packet.substr(16).c_str(), body);
  return body;
}

// A device listed once per connection: one serial over USB and over the
// network, another over the network only (IPv6 with a scope).
TEST_F(SimulatorTest, NetworkConnectionsAreListedAnnouncedAndServedLikeUsbOnes) {
  simulator_.policy().AddService(7777, ServiceConfig::Echo());
  RawClient listener(simulator_.socketPath());
  // Listen is sent before any device exists, so each attach below reaches this client as an event.
  ASSERT_TRUE(listener.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  ASSERT_EQ(listener.ReadPacket(), Text(ResultPacket(1, UsbmuxdResult::Ok)));
  const int32_t usb = simulator_.AttachDevice("S1");
  // The same serial attached a second time with another connection type gets its own device
  // number.
  const int32_t network =
      simulator_.AttachDevice(DeviceToAttach{"S1", 4776, ConnectionType::Network, "192.0.2.7"});
  const int32_t scoped =
      simulator_.AttachDevice(DeviceToAttach{"S2", 4776, ConnectionType::Network, "fe80::1%3"});
  // Ten given bytes, padded with zeros to 23, then five more appended: 28 bytes in all.
  Bytes v6 = {28, 0x1E, 0, 0, 0, 0, 0, 0, 0xFE, 0x80};
  v6.resize(23, 0);
  v6.insert(v6.end(), {1, 3, 0, 0, 0});
  // Listed in attach order, since the events and the list are both expected in that order. The USB
  // entry carries no address.
  const std::vector<Seen> expected = {
      {usb, "USB", "S1", {}},
      {network, "Network", "S1", {16, 0x02, 0, 0, 192, 0, 2, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {scoped, "Network", "S2", v6},
  };
  for (const Seen& device : expected) {
    EXPECT_EQ(SeenIn(BodyOf(listener.ReadPacket())), device);
  }

  // A separate connection does the listing, because a listener that sends another request is
  // dropped (as the listeners test shows).
  RawClient lister(simulator_.socketPath());
  ASSERT_TRUE(lister.Send(Packet(PlistText(MessageTypePair("ListDevices")), 2)));
  const PlistDict list = BodyOf(lister.ReadPacket());
  std::vector<Seen> listed;
  // A missing DeviceList leaves listed empty, which fails the comparison below. Entries that are
  // not dictionaries are skipped.
  if (const PlistArray* entries = list.GetArray("DeviceList")) {
    for (const auto& entry : entries->items) {
      if (entry->GetType() == PlistType::Dict) {
        // The cast is valid only because the type was checked just above.
        listed.push_back(SeenIn(static_cast<const PlistDict&>(*entry)));
      }
    }
  }
  EXPECT_EQ(listed, expected);

  // Either number reaches the device's services; detaching one connection
  // leaves the other.
  RawClient overNetwork(simulator_.socketPath());
  ASSERT_TRUE(OpenEchoTunnel(overNetwork, network, 7777));
  // Detaching the network number sends a Detached event for that number alone and ends its tunnel.
  // The USB number for S1 keeps serving.
  ASSERT_TRUE(simulator_.DetachDevice(network));
  EXPECT_EQ(listener.ReadPacket(), Text(DetachedEventPacket(network)));
  EXPECT_TRUE(overNetwork.AtEnd());
  RawClient overUsb(simulator_.socketPath());
  EXPECT_TRUE(OpenEchoTunnel(overUsb, usb, 7777));
}

// Markup in a serial reaches the library's reader unchanged, in the list
// and in events.
TEST_F(SimulatorTest, MarkupInASerialRoundTripsThroughTheLibrarysReader) {
  // Holds each XML special character plus an already escaped entity, so any escaping done twice or
  // undone twice would change it.
  const std::string serial = "a&<b>&amp;\"c'";
  const int32_t deviceId = simulator_.AttachDevice(serial);
  // Zero is taken as a failed attach here.
  ASSERT_NE(deviceId, 0);
  UsbmuxdAddress address;
  address.path = simulator_.socketPath();
  // Never set, so the library calls below run until they finish or fail on their own.
  const StopFlag never;
  const DeviceListing listing = ListDevices(address, never);
  ASSERT_FALSE(listing.error) << listing.error.ToText();
  ASSERT_EQ(listing.devices.size(), 1u);
  // The library keys its listing by serial, so the first key must be the serial unchanged.
  EXPECT_EQ(listing.devices.begin()->first, serial);

  std::string error;
  UniqueFd listener = testing::ConnectUnix(address.path);
  ASSERT_TRUE(SendRequest(listener.get(), MakeListenRequest(), 1, never, error)) << error;
  ASSERT_TRUE(ReadResult(listener.get(), 1, never, error)) << error;
  // The event is read with ProductIdRule::Required, so an Attached event without a product id
  // would not parse as one.
  const UsbmuxdEvent event = ReadEvent(listener.get(), never, ProductIdRule::Required, error);
  ASSERT_EQ(event.kind, UsbmuxdEvent::Kind::Attached) << error;
  EXPECT_EQ(event.device.serial, serial);
  EXPECT_EQ(event.device.deviceId, deviceId);
}

// A lockdown request and what its answer holds; "" for a key it must lack.
struct LockdownExchange {
  // Each key and value is sent as a string entry.
  std::vector<std::pair<std::string, std::string>> request;
  // An empty value means the key must be absent: GetString has to return false and leave the
  // string empty.
  std::vector<std::pair<std::string, std::string>> answer;
};

// A client of the lockdown port over a real tunnel, as a host asks a device
// what it is: requests one after another on one connection, until the
// client ends it.
TEST_F(SimulatorTest, LockdownAnswersOverATunnelUntilTheClientEnds) {
  DeviceToAttach wanted{"LOCK-0001"};
  wanted.profile.name = "Anna & <Bob>";
  // A refused key is answered like a missing one, with Error MissingValue, as the ProductType
  // exchange expects.
  wanted.profile.refusedKeys = {"ProductType"};
  const int32_t device = simulator_.AttachDevice(wanted);
  RawClient client(simulator_.socketPath());
  ASSERT_TRUE(client.Send(ConnectRequest(device, kLockdownPort)));
  ASSERT_EQ(client.ReadPacket(), Text(ResultPacket(7, UsbmuxdResult::Ok)));

  // ProductVersion is not set in this profile, so 17.0 comes from the profile's default.
  // WiFiAddress is a key the device has no value for.
  const LockdownExchange exchanges[] = {
      {{{"Request", "QueryType"}}, {{"Request", "QueryType"}, {"Type", "lockdown"}}},
      {{{"Request", "GetValue"}, {"Key", "DeviceName"}},
       {{"Request", "GetValue"}, {"Key", "DeviceName"}, {"Value", "Anna & <Bob>"}}},
      {{{"Request", "GetValue"}, {"Key", "ProductVersion"}},
       {{"Key", "ProductVersion"}, {"Value", "17.0"}}},
      {{{"Request", "GetValue"}, {"Key", "ProductType"}},
       {{"Key", "ProductType"}, {"Error", "MissingValue"}, {"Value", ""}}},
      {{{"Request", "GetValue"}, {"Key", "WiFiAddress"}},
       {{"Key", "WiFiAddress"}, {"Error", "MissingValue"}, {"Value", ""}}},
  };
  const StopFlag never;
  std::string error;
  for (const LockdownExchange& exchange : exchanges) {
    // The trace shows the last pair's value: QueryType, or the key asked for.
    SCOPED_TRACE(exchange.request.back().second);
    PlistDict request;
    for (const auto& [key, value] : exchange.request) request.SetString(key, value.c_str());
    ASSERT_TRUE(SendLockdownMessage(client.fd(), request, never, error)) << error;
    // Waiting with a deadline first means a missing answer fails after ten seconds instead of
    // hanging inside ReadLockdownMessage.
    pollfd entry{client.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, kIoDeadlineMs), 1);
    PlistDict answer;
    ASSERT_TRUE(ReadLockdownMessage(client.fd(), answer, never, error)) << error;
    for (const auto& [key, value] : exchange.answer) {
      std::string got;
      // The key must be present exactly when a value is expected.
      EXPECT_EQ(answer.GetString(key, got), !value.empty()) << key;
      EXPECT_EQ(got, value) << key;
    }
  }
  // Half-closing tells the service there are no more requests. It then ends and closes its side,
  // which AtEnd sees.
  shutdown(client.fd(), SHUT_WR);
  EXPECT_TRUE(client.AtEnd());
  ServiceRecord record;
  ASSERT_TRUE(simulator_.WaitForServiceRecord(kLockdownPort, 0, record));
  EXPECT_EQ(record.kind, ServiceKind::Lockdown);
  // For lockdown, byteCount counts messages, not bytes: five exchanges give 5.
  EXPECT_EQ(record.byteCount, std::size(exchanges));
  // completed is true because the client, not the simulator, ended the connection.
  EXPECT_TRUE(record.completed);
}

// A silent device takes every request and answers none, for a client's
// time limit to meet.
TEST_F(SimulatorTest, ASilentDevicesLockdownReadsAndNeverAnswers) {
  DeviceToAttach wanted{"SILENT-0001"};
  wanted.profile.silent = true;
  const int32_t device = simulator_.AttachDevice(wanted);
  RawClient client(simulator_.socketPath());
  ASSERT_TRUE(client.Send(ConnectRequest(device, kLockdownPort)));
  ASSERT_EQ(client.ReadPacket(), Text(ResultPacket(7, UsbmuxdResult::Ok)));
  PlistDict request;
  request.SetString("Request", "QueryType");
  const StopFlag never;
  std::string error;
  ASSERT_TRUE(SendLockdownMessage(client.fd(), request, never, error)) << error;
  // Two requests give a byteCount of 2 below, even though neither gets an answer.
  ASSERT_TRUE(SendLockdownMessage(client.fd(), request, never, error)) << error;
  shutdown(client.fd(), SHUT_WR);
  // Its end of stream is all that comes back.
  EXPECT_TRUE(client.AtEnd());
  ServiceRecord record;
  ASSERT_TRUE(simulator_.WaitForServiceRecord(kLockdownPort, 0, record));
  EXPECT_EQ(record.byteCount, 2u);
  EXPECT_TRUE(record.completed);
}

TEST(SimulatorTcpTest, ServesTheSameProtocolOverTcp) {
  // One case serves both IPv4 TCP and a Unix socket. The other serves IPv6 TCP with no socket file
  // at all.
  const struct {
    const char* host;
    const char* socketPath;  // "": TCP only
  } cases[] = {{"127.0.0.1", "/run/tcp-and-unix"}, {"::1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    UsbmuxdSimulator simulator(c.socketPath);
    std::string error;
    ASSERT_TRUE(simulator.Start(&error)) << error;
    // Port 0 lets the system pick a free port, which tcpPort then reports and must not be 0.
    ASSERT_TRUE(simulator.StartTcp(c.host, 0, &error)) << error;
    ASSERT_NE(simulator.tcpPort(), 0);
    // An IPv6 address is written in brackets before its port; an IPv4 one is not.
    EXPECT_EQ(simulator.TcpAddresses(),
              std::vector<std::string>{(std::string(c.host) == "::1" ? "[::1]:" : "127.0.0.1:") +
                                       std::to_string(simulator.tcpPort())});
    EXPECT_EQ(SomethingServes(c.socketPath), *c.socketPath != '\0');
    RawClient listener(c.host, simulator.tcpPort());
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
    ASSERT_EQ(listener.ReadPacket(), Text(ResultPacket(1, UsbmuxdResult::Ok)));
    const int32_t device = simulator.AttachDevice("over-tcp");
    EXPECT_EQ(listener.ReadPacket(),
              Text(AttachedEventPacket({device, "over-tcp", kDefaultProductId})));
    // Only literal addresses are taken. A host name is refused with this exact message.
    EXPECT_FALSE(simulator.StartTcp("localhost", 0, &error));
    EXPECT_EQ(error, "not an IPv4 or IPv6 address: localhost");
    // Stopping closes the TCP listener's connection and resets tcpPort to 0.
    simulator.Stop();
    EXPECT_TRUE(listener.AtEnd());
    EXPECT_EQ(simulator.tcpPort(), 0);
  }
}

TEST_F(SimulatorTest, ClientsOverTheLimitAreClosedAtOnceUntilOneLeaves) {
  CollectLines();
  // With a limit of 2, the two clients below fill it.
  simulator_.SetConnectionLimit(2);
  const std::vector<unsigned char> list = Packet(PlistText(MessageTypePair("ListDevices")), 1);
  auto first = std::make_unique<RawClient>(simulator_.socketPath());
  RawClient second(simulator_.socketPath());
  for (RawClient* client : {first.get(), &second}) {
    ASSERT_TRUE(client->Send(list));
    // Getting an answer shows each client was accepted and counts as open before the third one
    // connects.
    ASSERT_FALSE(client->ReadPacket().empty());  // served
  }
  RawClient refused(simulator_.socketPath());
  EXPECT_TRUE(refused.AtEnd());
  // A refused client is closed without an answer, and the observer is told the count and that it
  // is the limit.
  EXPECT_TRUE(WaitForLine("connection refused: 2 client connections open, the limit"));

  // Closing the first client has to be seen by the simulator before the third connects; otherwise
  // the third could still meet the limit and be refused.
  first.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return simulator_.OpenConnectionCount() == 1; }));
  RawClient third(simulator_.socketPath());
  ASSERT_TRUE(third.Send(list));
  EXPECT_FALSE(third.ReadPacket().empty());
}

// Out of descriptors, an accept fails while its client stays queued: the
// pacer stops polling the socket for a pause instead of failing again and
// again at once, then takes the client.
TEST(AcceptPacerTest, PausesAfterAFailureThatWouldRepeatThenAccepts) {
  UnixSocketFile socket;
  std::string error;
  ASSERT_TRUE(socket.Open("/run/accept-pacer", 0600, error)) << error;
  // The client is queued on the listening socket before any accept, so it is waiting throughout
  // the failure.
  RawClient client("/run/accept-pacer");
  ASSERT_TRUE(client.ok());
  // While the pacer is not paused, its events ask poll for POLLIN on the socket.
  AcceptPacer pacer(socket.fd());
  EXPECT_EQ(pacer.events(), POLLIN);

  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit none = limit;
  // dup returns the lowest free descriptor; closing it frees it again. With the soft limit set to
  // that number, every allowed descriptor is in use. For example, if 0 to 5 are open, dup gives 6
  // and a limit of 6 allows only 0 to 5, so accept fails with EMFILE.
  const int lowestFree = dup(0);
  close(lowestFree);
  none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every lower number is taken
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  UniqueFd failed = pacer.Accept();
  // errno is saved at once because setrlimit may change it.
  const int failure = errno;
  // The limit is restored before any assertion can end the test early and leave the process
  // without descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_FALSE(failed.valid());
  EXPECT_EQ(failure, EMFILE);
  EXPECT_TRUE(pacer.paused());
  // Events of 0 keep poll from waking on the still-queued client. The positive timeout tells the
  // caller when to look again.
  EXPECT_EQ(pacer.events(), 0);
  EXPECT_GT(pacer.timeoutMilliseconds(), 0);

  // The pause ends with time alone, since nothing else calls the pacer while this waits.
  ASSERT_TRUE(testing::WaitUntil([&] { return !pacer.paused(); }));
  EXPECT_EQ(pacer.events(), POLLIN);
  // The client queued before the failure is the one accepted now.
  EXPECT_TRUE(pacer.Accept().valid());
}

TEST_F(SimulatorTest, ListenersGetEveryDeviceOnceInTheirOwnFormat) {
  const int32_t first = simulator_.AttachDevice("serial-a");
  RawClient plist(simulator_.socketPath());
  RawClient binary(simulator_.socketPath());
  ASSERT_TRUE(plist.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  // The binary client's Listen has an empty body; its answers come back in the binary format.
  ASSERT_TRUE(binary.Send(Packet("", 2, 0, 3)));
  // Waiting until both are registered means each event below reaches both.
  ASSERT_TRUE(simulator_.WaitForListeners(2));
  // This device was attached before either Listen, so each listener gets an Attached event for it
  // right after its result.
  const SimulatedDevice a{first, "serial-a", kDefaultProductId};
  EXPECT_EQ(plist.ReadPacket(), Text(ResultPacket(1, UsbmuxdResult::Ok)));
  EXPECT_EQ(plist.ReadPacket(), Text(AttachedEventPacket(a)));
  EXPECT_EQ(binary.ReadPacket(), Text(BinaryResultPacket(2, UsbmuxdResult::Ok)));
  EXPECT_EQ(binary.ReadPacket(), Text(BinaryAttachedPacket(a)));

  const SimulatedDevice b{simulator_.AttachDevice("serial-b", 4779), "serial-b", 4779};
  ASSERT_TRUE(simulator_.DetachDevice(first));
  // Events reach each listener in the order of the calls: the attach of b, then the detach of the
  // first device.
  EXPECT_EQ(plist.ReadPacket(), Text(AttachedEventPacket(b)));
  EXPECT_EQ(plist.ReadPacket(), Text(DetachedEventPacket(first)));
  EXPECT_EQ(binary.ReadPacket(), Text(BinaryAttachedPacket(b)));
  EXPECT_EQ(binary.ReadPacket(), Text(BinaryDetachedPacket(first)));

  // A listener has nothing more to ask: the daemon drops one that does.
  ASSERT_TRUE(plist.Send(Packet(PlistText(MessageTypePair("ListDevices")), 3)));
  EXPECT_TRUE(plist.AtEnd());
  // After the restart the remaining devices are numbered from 1, so serial-b comes back as 1
  // rather than the 2 it had before.
  simulator_.Restart();
  EXPECT_TRUE(binary.AtEnd());
  RawClient again(simulator_.socketPath());
  ASSERT_TRUE(again.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  // Reads past the Listen result.
  again.ReadPacket();
  EXPECT_EQ(again.ReadPacket(), Text(AttachedEventPacket(SimulatedDevice{1, "serial-b", 4779})));
}

TEST_F(SimulatorTest, AListenerThatNeverReadsIsDroppedWithoutHoldingUpTheOthers) {
  RawClient stalled(simulator_.socketPath());
  RawClient reader(simulator_.socketPath());
  ASSERT_TRUE(stalled.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  ASSERT_TRUE(reader.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  ASSERT_TRUE(simulator_.WaitForListeners(2));
  ASSERT_EQ(reader.ReadPacket(), Text(ResultPacket(1, UsbmuxdResult::Ok)));

  // Far more events than the stalled listener's socket holds, each read by
  // the other listener before the next. On a thread of its own, so that a
  // simulator that waits for the stalled listener fails the test, not hangs it.
  std::atomic<bool> done{false};
  std::atomic<int> received{0};
  std::thread events([&] {
    // A thousand attaches and detaches, two events each, so received must reach 2000.
    for (int i = 0; i < 1000; ++i) {
      const int32_t device = simulator_.AttachDevice("serial");
      // A wrong or missing event stops the loop early, leaving received short of 2000.
      if (reader.ReadPacket() != Text(AttachedEventPacket({device, "serial", kDefaultProductId}))) {
        break;
      }
      simulator_.DetachDevice(device);
      if (reader.ReadPacket() != Text(DetachedEventPacket(device))) break;
      received += 2;
    }
    done = true;
  });
  // Waits up to thirty seconds for the thread, longer than WaitUntil's default.
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
  // The stalled listener got what fitted, then its end of stream.
  bool closed = false;
  // Reads the stalled listener in 1 MiB chunks. A short read means the buffered events ran out,
  // and AtEnd must then see the stream closed. If the thread never finished, closed stays false.
  while (done) {
    const std::string got = stalled.Read(1 << 20);
    if (got.size() < (1 << 20)) {
      closed = stalled.AtEnd();
      break;
    }
  }
  EXPECT_TRUE(closed);
  // Shut down before the join, so a thread blocked on this socket can return.
  shutdown(stalled.fd(), SHUT_RDWR);  // frees a simulator stuck on it
  events.join();
  EXPECT_EQ(received.load(), 2000);
}

// More devices than a socket buffer holds events for: a listener that reads
// gets every one.
TEST_F(SimulatorTest, AListenerGetsEveryDevicePresentHoweverMany) {
  constexpr int kDevices = 2000;
  for (int i = 0; i < kDevices; ++i) simulator_.AttachDevice("serial-" + std::to_string(i));
  RawClient listener(simulator_.socketPath());
  ASSERT_TRUE(listener.Send(Packet(PlistText(MessageTypePair("Listen")), 1)));
  EXPECT_EQ(listener.ReadPacket(), Text(ResultPacket(1, UsbmuxdResult::Ok)));
  int attached = 0;
  // Stops at the first packet that is not an Attached event, including the empty read at end of
  // stream.
  while (attached < kDevices && listener.ReadPacket().find("Attached") != std::string::npos) {
    ++attached;
  }
  EXPECT_EQ(attached, kDevices);
}

TEST_F(SimulatorTest, RelayWithoutItsServerRefusesTheConnect) {
  const int32_t device = simulator_.AttachDevice("serial-a");
  // Nothing listens on the free port, so the relay cannot reach its server and the Connect is
  // answered ConnectionRefused.
  simulator_.policy().AddService(9000,
                                 ServiceConfig::Relay("127.0.0.1", testing::FreeLoopbackPort()));
  RawClient client(simulator_.socketPath());
  ASSERT_TRUE(
      client.Send(Packet(PlistText(MessageTypePair("Connect") + IntegerPair("DeviceID", device) +
                                   IntegerPair("PortNumber", SwapPortBytes(9000))),
                         7)));
  EXPECT_EQ(client.ReadPacket(), Text(ResultPacket(7, UsbmuxdResult::ConnectionRefused)));
}

TEST(ServiceRunnerTest, EachServiceDoesWhatItsConfigSays) {
  // A TCP echo server for the relay: a service of our own on a loopback port.
  UniqueFd listener = SocketCreateTcp();
  const uint16_t relayPort = testing::FreeLoopbackPort();
  ASSERT_TRUE(SocketBindAddress(listener.get(), "127.0.0.1", relayPort) &&
              SocketListen(listener.get(), 1));
  const StopFlag never;
  // Accepts a single connection and echoes it, so the relay case must give back its input.
  // listener and never outlive the thread because it is joined below.
  std::thread relayServer([&listener, &never] {
    UniqueFd fd = SocketAccept(listener.get());
    RunService(fd.get(), ServiceConfig::Echo(), never);
  });

  const std::string input = "some bytes for the service";
  // The length of kConstantText without its terminating NUL. The expected source output is three
  // whole repeats plus five bytes, so the text must repeat and be cut partway through.
  const size_t period = sizeof(kConstantText) - 1;
  std::string constant;
  while (constant.size() < 3 * period + 5) constant += kConstantText;
  constant.resize(3 * period + 5);
  // A seeded source must send exactly PseudoRandomBytes for its seed and size.
  const Bytes seeded = PseudoRandomBytes(7, 1000);
  const struct {
    ServiceConfig config;
    std::string expectedOutput;
    uint64_t byteCount;
    uint64_t digest;
  } cases[] = {
      {ServiceConfig::Echo(), input, input.size(), 0},
      {ServiceConfig::Sink(), "", input.size(), 0},
      {ServiceConfig::Sink(true), "", input.size(), Fnv1a64(input.data(), input.size())},
      {ServiceConfig::Source(constant.size()), constant, constant.size(), 0},
      {ServiceConfig::Source(seeded.size(), 7), Text(seeded), seeded.size(), 0},
      {ServiceConfig::Relay("127.0.0.1", relayPort), input, input.size(), 0},
      {ServiceConfig::Delay(1), input, input.size(), 0},
      {ServiceConfig::AcknowledgingSink(input.size()), ".", input.size(), 0},
      {ServiceConfig::Serial(), "SERIAL-Ü1\n", 11, 0},
  };
  // Only the serial is set, and only the Serial service uses it.
  SimulatedDevice device;
  device.serial = "SERIAL-Ü1";
  for (const auto& c : cases) {
    SCOPED_TRACE(ServiceConfigText(c.config));
    int pair[2];
    // pair[0] is the test's end and pair[1] the service's end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string error;
    // The relay's server connection is opened here, before the service runs; other kinds get an
    // empty descriptor.
    UniqueFd server = c.config.kind == ServiceKind::Relay
                          ? ConnectRelayServer(c.config, never, error)
                          : UniqueFd();
    ServiceRecord record;
    std::thread service([&] {
      // Closing the service's end after it returns gives the read loop below its end of stream.
      record = RunService(pair[1], c.config, never, device, std::move(server));
      close(pair[1]);
    });
    // Source and Serial send without reading. The other kinds get the input, then a half-close so
    // they see its end and finish.
    if (c.config.kind != ServiceKind::Source && c.config.kind != ServiceKind::Serial) {
      ASSERT_EQ(send(pair[0], input.data(), input.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(input.size()));
      shutdown(pair[0], SHUT_WR);
    }
    std::string output;
    char buffer[4096];
    // Collects output until end of stream or an error.
    for (ssize_t n; (n = recv(pair[0], buffer, sizeof(buffer), 0)) > 0;) output.append(buffer, n);
    // The join comes before record is read, because the service thread writes it.
    service.join();
    close(pair[0]);
    EXPECT_EQ(output, c.expectedOutput);
    EXPECT_EQ(record.byteCount, c.byteCount);
    EXPECT_EQ(record.digest, c.digest);
    EXPECT_TRUE(record.completed);
  }
  relayServer.join();

  // Each text must parse and print back exactly as written.
  ServiceConfig parsed;
  for (const char* text : {"echo", "sink", "sink:digest", "source:endless", "source:10:3",
                           "relay:::1:8080", "delay:100", "sink:42", "serial", "lockdown"}) {
    ASSERT_TRUE(ParseServiceConfig(text, parsed)) << text;
    EXPECT_EQ(ServiceConfigText(parsed), text);
  }
  for (const char* text : {"", "sink:fast", "source:x", "source:1:2:3", "relay:host", "relay::80",
                           "delay", "delay:-1", "delay:86400001", "serial:1", "lockdown:x"}) {
    EXPECT_FALSE(ParseServiceConfig(text, parsed)) << text;
  }
}

// A stop ends a delayed answer's wait instead of holding the simulator for
// the whole delay.
TEST(ServiceRunnerTest, StopEndsADelayedAnswer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  StopFlag stop;
  ServiceRecord record;
  // The delay of 86400000 ms is a whole day, far beyond the test's running time.
  std::thread service([&] { record = RunService(pair[1], ServiceConfig::Delay(86400000), stop); });
  ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
  // Once the service has taken the byte, it is in its delay.
  ASSERT_TRUE(testing::WaitUntil([&] {
    int queued = -1;
    return ioctl(pair[1], FIONREAD, &queued) == 0 && queued == 0;
  }));
  stop.Set();
  service.join();
  // The byte taken before the stop is not counted, and the record marks the service as cut off.
  EXPECT_EQ(record.byteCount, 0u);
  EXPECT_FALSE(record.completed);
  close(pair[0]);
  close(pair[1]);
}

TEST(UnixServiceServerTest, ClientsAreStraightInTheService) {
  // Every client connecting to /run/sink goes straight to a sink that computes a digest.
  UnixServiceServer server("/run/sink", ServiceConfig::Sink(true));
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const Bytes data = PseudoRandomBytes(3, 1 << 20);
  {
    RawClient client("/run/sink");
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(data));
  }
  ServiceRecord record;
  ASSERT_TRUE(server.WaitForServiceRecord(0, record));
  EXPECT_EQ(record.byteCount, data.size());
  EXPECT_EQ(record.digest, PseudoRandomDigest(3, data.size()));
  // A second server on the same path is refused while the first serves it.
  UnixServiceServer second("/run/sink", ServiceConfig::Echo());
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "a daemon is already serving /run/sink");
}

TEST(UnixSocketFileTest, LooksAtThePathOnlyWhileHoldingItsLock) {
  // Another server holds the lock: it may be about to bind, so even a stale
  // socket file is left alone.
  ASSERT_TRUE(testing::LeaveStaleDaemonSocket());
  // The lock sits beside the socket path, named with a .lock suffix.
  const std::string lockPath = std::string(kDefaultSocketPath) + ".lock";
  int held = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // Held without blocking, as another server would hold it.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  UnixSocketFile file;
  std::string error;
  // While the lock is held elsewhere, Open leaves even a stale socket file in place, as the stat
  // below shows.
  EXPECT_FALSE(file.Open(kDefaultSocketPath, 0600, error));
  EXPECT_EQ(error, "another server holds " + lockPath);
  EXPECT_FALSE(SomethingServes(kDefaultSocketPath));
  struct stat stale;
  EXPECT_EQ(stat(kDefaultSocketPath, &stale), 0);

  // Closing the descriptor releases the lock.
  close(held);
  ASSERT_TRUE(file.Open(kDefaultSocketPath, 0600, error)) << error;
  struct stat bound;
  ASSERT_EQ(stat(kDefaultSocketPath, &bound), 0);
  // A new inode shows the stale file was replaced by a fresh bind rather than reused.
  EXPECT_NE(bound.st_ino, stale.st_ino);
  EXPECT_EQ(bound.st_mode & 0777, 0600u);
  // Close removes both the socket file and the lock file.
  file.Close();
  EXPECT_NE(access(kDefaultSocketPath, F_OK), 0);
  EXPECT_NE(access(lockPath.c_str(), F_OK), 0);
}

TEST(RecordingTest, KeepsTheLastItemsAndCountsTheOnesLetGo) {
  // Keeps at most three items: after five appends, 3, 4 and 5 remain and two count as dropped.
  Recording<int> recording(3);
  for (int i = 1; i <= 5; ++i) recording.Append(i);
  EXPECT_EQ(recording.Items(), (std::vector<int>{3, 4, 5}));
  // A zero wait is enough because the predicate already holds when it is first checked.
  EXPECT_TRUE(recording.WaitFor([](const std::deque<int>& items,
                                   size_t dropped) { return dropped == 2 && items.front() == 3; },
                                std::chrono::milliseconds(0)));
}

TEST(PseudoRandomStreamTest, DigestIsFnv1aAndStreamIgnoresChunking) {
  // An empty input gives the FNV-1a 64-bit offset basis unchanged.
  EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171f73967e8ull);
  // The third argument continues a hash, so hashing in pieces equals hashing the whole.
  EXPECT_EQ(Fnv1a64("bar", 3, Fnv1a64("foo", 3)), Fnv1a64("foobar", 6));

  std::vector<unsigned char> whole = PseudoRandomBytes(3, 1000);
  std::vector<unsigned char> pieces(1000);
  // Chunk sizes run 1, 2 and so on up to 13, then start again; the last chunk is cut to what is
  // left of the 1000 bytes.
  for (size_t offset = 0, step = 1; offset < 1000; offset += step, step = step % 13 + 1) {
    size_t size = std::min(step, 1000 - offset);
    FillPseudoRandom(3, offset, pieces.data() + offset, size);
  }
  // The bytes depend only on the seed and the offset, not on how the fill is split into chunks.
  EXPECT_TRUE(whole == pieces);
  EXPECT_FALSE(whole == PseudoRandomBytes(4, 1000));
  EXPECT_EQ(PseudoRandomDigest(3, 1000), Fnv1a64(whole.data(), whole.size()));
}

}  // namespace
}  // namespace muxbridge::sim
