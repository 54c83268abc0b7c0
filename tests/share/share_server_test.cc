// A share in the test's process between raw clients and the simulated
// daemon: what the clients see and reach, and what the daemon is asked.
#include "cli/share/share_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plist/xml_plist_reader.h"
#include "plist/xml_plist_writer.h"
#include "simulator/request_builder.h"
#include "simulator/usbmuxd_simulator.h"
#include "support/raw_client.h"
#include "testing/wait.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_requests.h"

namespace muxbridge::cli {
namespace {

using sim::DataPair;
using sim::IntegerPair;
using sim::MessageTypePair;
using sim::Packet;
using sim::PlistText;
using sim::StringPair;
using testing::RawClient;

constexpr char kShared[] = "00008030001A35E22E38802E";
constexpr char kSharedDashed[] = "00008030-001A35E22E38802E";
constexpr char kSharePath[] = "/run/share.sock";
constexpr uint16_t kEchoPort = 7777;

std::vector<unsigned char> Request(const std::string& content, uint32_t tag = 1) {
  return Packet(PlistText(content), tag);
}

std::vector<unsigned char> ConnectRequest(int32_t deviceId, uint32_t tag = 1) {
  return Request(MessageTypePair("Connect") + IntegerPair("DeviceID", deviceId) +
                     IntegerPair("PortNumber", SwapPortBytes(kEchoPort)),
                 tag);
}

struct Reply {
  UsbmuxdPacket header;
  PlistDict body;
};

Reply ReadReply(RawClient& client) {
  Reply reply;
  const std::string packet = client.ReadPacket();
  if (packet.size() < 16) return reply;
  reply.header = UsbmuxdPacket::Decode(reinterpret_cast<const unsigned char*>(packet.data()));
  ReadXmlPlist(packet.substr(16).c_str(), reply.body);
  return reply;
}

int32_t Number(const Reply& reply) {
  int32_t number = -1;
  reply.body.GetInteger("Number", number);
  return number;
}

// The serials of a "DeviceList" reply, in order.
std::vector<std::string> ListedSerials(const Reply& reply) {
  std::vector<std::string> serials;
  const PlistArray* list = reply.body.GetArray("DeviceList");
  if (list == nullptr) return serials;
  for (const auto& item : list->items) {
    UsbmuxdDevice device;
    if (ParseAttachedDevice(static_cast<const PlistDict&>(*item), ProductIdRule::Required,
                            device)) {
      serials.push_back(device.serial);
    }
  }
  return serials;
}

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator.policy().AddService(kEchoPort, sim::ServiceConfig::Echo());
    ASSERT_TRUE(simulator.Start());
    other = simulator.AttachDevice("OTHER-DEVICE");
    shared = simulator.AttachDevice(kSharedDashed);
  }

  // Serves the share with `settings` (the listening addresses added).
  void StartShare(ShareSettings settings = {}) {
    if (settings.rules.serials.empty()) settings.rules.serials = {kShared};
    std::string error;
    // TCP on a port the system picks.
    settings.listen.push_back(UsbmuxdAddress{UsbmuxdAddress::Kind::Tcp, "", "127.0.0.1", 0});
    settings.listen.push_back(UsbmuxdAddress{UsbmuxdAddress::Kind::Unix, kSharePath, "", 0});
    settings.note = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(linesLock_);
      lines_.push_back(line);
    };
    share = std::make_unique<ShareServer>(std::move(settings));
    ASSERT_TRUE(share->Start(error)) << error;
    const std::string& tcp = share->addresses()[0];
    port = static_cast<uint16_t>(std::stoi(tcp.substr(tcp.rfind(':') + 1)));
  }

  std::unique_ptr<RawClient> Client() { return std::make_unique<RawClient>("127.0.0.1", port); }

  // Waits for a line holding `part`.
  bool WaitForLine(const std::string& part) {
    return testing::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(linesLock_);
      for (const std::string& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  sim::UsbmuxdSimulator simulator;
  int32_t other = 0;
  int32_t shared = 0;
  std::unique_ptr<ShareServer> share;
  uint16_t port = 0;

 private:
  std::mutex linesLock_;
  std::vector<std::string> lines_;
};

// The list and the events show shared devices only, in the daemon's own
// records; a shared device plugged in again shows under its new number.
TEST_F(ShareTest, ListAndListenShowOnlySharedDevices) {
  StartShare();
  for (auto* client : {Client().release(), new RawClient(kSharePath)}) {
    std::unique_ptr<RawClient> owned(client);
    ASSERT_TRUE(owned->Send(Request(MessageTypePair("ListDevices"), 9)));
    const Reply list = ReadReply(*owned);
    EXPECT_EQ(list.header.tag, 9u);
    EXPECT_EQ(ListedSerials(list), std::vector<std::string>{kSharedDashed});
  }

  auto listener = Client();
  ASSERT_TRUE(listener->Send(Request(MessageTypePair("Listen"), 4)));
  const Reply result = ReadReply(*listener);
  EXPECT_EQ(result.header.tag, 4u);
  EXPECT_EQ(Number(result), 0);
  Reply attached = ReadReply(*listener);
  EXPECT_EQ(attached.header.tag, 0u);
  int32_t deviceId = 0;
  EXPECT_TRUE(attached.body.GetInteger("DeviceID", deviceId));
  EXPECT_EQ(deviceId, shared);

  simulator.DetachDevice(other);
  simulator.AttachDevice("THIRD-DEVICE");
  simulator.DetachDevice(shared);
  const int32_t again = simulator.AttachDevice(kSharedDashed);
  std::string type;
  Reply detached = ReadReply(*listener);
  detached.body.GetString("MessageType", type);
  EXPECT_EQ(type, "Detached");
  attached = ReadReply(*listener);
  attached.body.GetString("MessageType", type);
  EXPECT_EQ(type, "Attached");
  EXPECT_TRUE(attached.body.GetInteger("DeviceID", deviceId));
  EXPECT_EQ(deviceId, again);
  EXPECT_NE(again, shared);
}

// Only a shared device's number is connected; any other is answered as a
// device the daemon does not know, and the daemon sees no "Connect".
TEST_F(ShareTest, ConnectReachesOnlySharedNumbers) {
  StartShare();
  const int32_t unknown = 99;
  for (int32_t deviceId : {other, unknown}) {
    auto client = Client();
    ASSERT_TRUE(client->Send(ConnectRequest(deviceId, 7)));
    const Reply refused = ReadReply(*client);
    EXPECT_EQ(refused.header.tag, 7u);
    EXPECT_EQ(Number(refused), static_cast<int32_t>(UsbmuxdResult::BadDevice));
  }
  EXPECT_EQ(simulator.ReceivedCount("Connect"), 0u);
  EXPECT_TRUE(WaitForLine("refused Connect to device " + std::to_string(other)));

  auto client = Client();
  ASSERT_TRUE(client->Send(ConnectRequest(shared, 8)));
  EXPECT_EQ(Number(ReadReply(*client)), 0);
  const std::string bytes(200000, 'z');
  ASSERT_TRUE(client->Send(std::vector<unsigned char>(bytes.begin(), bytes.end())));
  EXPECT_EQ(client->Read(bytes.size()), bytes);
  EXPECT_EQ(simulator.ReceivedCount("Connect"), 1u);
}

// A shared device plugged in again is reached under its new number only;
// its old one is answered as unknown, with no "Connect" to the daemon.
TEST_F(ShareTest, AfterAReplugOnlyTheNewNumberConnects) {
  StartShare();
  simulator.DetachDevice(shared);
  const int32_t again = simulator.AttachDevice(kSharedDashed);
  ASSERT_NE(again, shared);
  auto stale = Client();
  ASSERT_TRUE(stale->Send(ConnectRequest(shared)));
  EXPECT_EQ(Number(ReadReply(*stale)), static_cast<int32_t>(UsbmuxdResult::BadDevice));
  EXPECT_EQ(simulator.ReceivedCount("Connect"), 0u);
  auto fresh = Client();
  ASSERT_TRUE(fresh->Send(ConnectRequest(again)));
  EXPECT_EQ(Number(ReadReply(*fresh)), 0);
  ASSERT_TRUE(fresh->Send({'p', 'i', 'n', 'g'}));
  EXPECT_EQ(fresh->Read(4), "ping");
  EXPECT_EQ(simulator.ReceivedCount("Connect"), 1u);
}

// Neither a client stuck in half a header nor a listening one that never
// reads its events holds up another's request.
TEST_F(ShareTest, StalledClientsHoldUpNoOther) {
  StartShare();
  auto halfHeader = Client();
  ASSERT_TRUE(halfHeader->Send(std::vector<unsigned char>(9, 1)));
  auto deaf = Client();
  ASSERT_TRUE(deaf->Send(Request(MessageTypePair("Listen"))));
  ASSERT_TRUE(testing::WaitUntil([&] { return simulator.ReceivedCount("Listen") == 1; }));
  // Events the deaf listener leaves unread.
  for (int i = 0; i < 200; ++i) {
    simulator.DetachDevice(shared);
    shared = simulator.AttachDevice(kSharedDashed);
  }
  auto asking = Client();
  ASSERT_TRUE(asking->Send(Request(MessageTypePair("ListDevices"), 3)));
  const Reply list = ReadReply(*asking);
  EXPECT_EQ(list.header.tag, 3u);
  EXPECT_EQ(ListedSerials(list), std::vector<std::string>{kSharedDashed});
}

// Pair records and the host's id pass only with the flag and only for a
// shared device; a refused request never reaches the daemon.
TEST_F(ShareTest, PairRecordsPassOnlyWhenAllowedAndOnlyForSharedDevices) {
  const std::string record =
      "PD94bWwgdmVyc2lvbj0iMS4wIj8+PHBsaXN0IHZlcnNpb249IjEuMCI+"
      "PGRpY3QvPjwvcGxpc3Q+";  // <plist><dict/></plist>
  const auto save = [&](const std::string& id) {
    return MessageTypePair("SavePairRecord") + StringPair("PairRecordID", id) +
           DataPair("PairRecordData", record);
  };
  const auto read = [](const std::string& id) {
    return MessageTypePair("ReadPairRecord") + StringPair("PairRecordID", id);
  };
  struct Case {
    bool allowed;
    std::string content;
    int32_t number;  // -1: a reply with no "Number" (a record, the BUID)
    const char* reachesDaemonAs;
  };
  const Case cases[] = {
      {false, save(kSharedDashed), 1, nullptr},
      {false, read(kSharedDashed), 2, nullptr},
      {false, MessageTypePair("ReadBUID"), 1, nullptr},
      {true, save(kSharedDashed), 0, "SavePairRecord"},
      {true, read(kSharedDashed), -1, "ReadPairRecord"},
      {true, read(kShared), 2, "ReadPairRecord"},  // the daemon keeps it under its own form
      {true, read("OTHER-DEVICE"), 2, nullptr},
      {true, read("../x"), 2, nullptr},
      {true, save("OTHER-DEVICE"), 2, nullptr},
      {true, MessageTypePair("ReadBUID"), -1, "ReadBUID"},
      {true, MessageTypePair("DeletePairRecord") + StringPair("PairRecordID", kSharedDashed), 0,
       "DeletePairRecord"},
      {true, MessageTypePair("ListListeners"), -1, nullptr},
  };
  for (const bool allowed : {false, true}) {
    ShareSettings settings;
    settings.rules.allowPairRecords = allowed;
    share.reset();
    StartShare(std::move(settings));
    for (const Case& c : cases) {
      if (c.allowed != allowed) continue;
      SCOPED_TRACE(c.content);
      const size_t before = simulator.ReceivedPackets().size();
      auto client = Client();
      ASSERT_TRUE(client->Send(Request(c.content, 5)));
      const Reply reply = ReadReply(*client);
      EXPECT_EQ(reply.header.tag, 5u);
      EXPECT_EQ(Number(reply), c.number);
      std::vector<std::string> reached;
      const auto packets = simulator.ReceivedPackets();
      for (size_t i = before; i < packets.size(); ++i) {
        if (packets[i].messageType != "ListDevices") reached.push_back(packets[i].messageType);
      }
      EXPECT_EQ(reached, c.reachesDaemonAs ? std::vector<std::string>{c.reachesDaemonAs}
                                           : std::vector<std::string>{});
    }
  }

  // A save that carries more than a save needs, another device's number
  // and a name of its own reaches the daemon only as the share's request:
  // the number the daemon lists for the record's device, nothing else.
  const size_t before = simulator.ReceivedPackets().size();
  auto client = Client();
  ASSERT_TRUE(client->Send(Request(save(kSharedDashed) + IntegerPair("DeviceID", other) +
                                       StringPair("ProgName", "not-the-share") +
                                       StringPair("Smuggled", "through"),
                                   6)));
  EXPECT_EQ(Number(ReadReply(*client)), 0);
  const std::string recordText = R"(<?xml version="1.0"?><plist version="1.0"><dict/></plist>)";
  std::vector<unsigned char> fresh;
  WriteXmlPlist(
      *MakeSavePairRecordRequest(kSharedDashed, {recordText.begin(), recordText.end()}, shared),
      fresh);
  std::vector<std::string> saves;
  const auto packets = simulator.ReceivedPackets();
  for (size_t i = before; i < packets.size(); ++i) {
    if (packets[i].messageType == "SavePairRecord") {
      saves.emplace_back(packets[i].body.begin(), packets[i].body.end());
    }
  }
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0], std::string(fresh.begin(), fresh.end()));
}

// Garbage, lengths out of bounds, half a header and the binary form end
// with nothing passed to the daemon, even on a daemon connection already
// open.
TEST_F(ShareTest, MalformedClientsGetNothingThroughToTheDaemon) {
  ShareSettings settings;
  settings.requestTime = std::chrono::milliseconds(200);
  StartShare(std::move(settings));
  struct Case {
    std::vector<unsigned char> bytes;
    const char* line;
  };
  std::vector<unsigned char> huge = Request(MessageTypePair("ListDevices"));
  huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
  const std::string binaryConnect = sim::BinaryConnectBody(static_cast<uint32_t>(shared), 7777);
  const Case cases[] = {
      {Packet("garbage", 1), "closed: a request that is no property list"},
      {huge, "closed: a message of 4294967295 bytes"},
      {std::vector<unsigned char>(9, 1), "closed: a message not finished within 200 ms"},
      {Packet(binaryConnect, 3, 0, 2), "refused binary message 2"},
  };
  for (const Case& c : cases) {
    auto client = Client();
    ASSERT_TRUE(client->Send(Request(MessageTypePair("ListDevices"))));
    EXPECT_EQ(ListedSerials(ReadReply(*client)), std::vector<std::string>{kSharedDashed});
    ASSERT_TRUE(client->Send(c.bytes));
    EXPECT_TRUE(WaitForLine(c.line)) << c.line;
  }
  std::vector<std::string> reached;
  for (const sim::RecordedPacket& packet : simulator.ReceivedPackets()) {
    reached.push_back(packet.messageType);
  }
  EXPECT_EQ(reached, std::vector<std::string>(std::size(cases), "ListDevices"));
}

// Clients outside the networks allowed, or beyond what one address may
// hold, are closed before they can send anything; 64 are served at once.
TEST_F(ShareTest, ServesManyClientsAtOnceAndRefusesThoseNotAllowed) {
  ShareSettings settings;
  settings.maxPerAddress = 64;
  StartShare(std::move(settings));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(clients.back()->Send(ConnectRequest(shared)));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_EQ(Number(ReadReply(*clients[i])), 0) << i;
    const std::string bytes = "client " + std::to_string(i);
    ASSERT_TRUE(clients[i]->Send(std::vector<unsigned char>(bytes.begin(), bytes.end())));
    EXPECT_EQ(clients[i]->Read(bytes.size()), bytes);
  }
  auto beyond = Client();
  EXPECT_TRUE(beyond->AtEnd());
  EXPECT_TRUE(WaitForLine("too many clients at once from 127.0.0.1 (at most 64)"));

  ShareSettings elsewhere;
  std::string error;
  ASSERT_TRUE(elsewhere.networks.Add("192.0.2.0/24", error));
  share.reset();
  StartShare(std::move(elsewhere));
  auto outside = Client();
  EXPECT_TRUE(outside->AtEnd());
  EXPECT_TRUE(WaitForLine("not in a network allowed (--allow)"));
  struct stat file {};
  ASSERT_EQ(stat(kSharePath, &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0660u);
}

// One address holds at most three quarters of the places when they are
// few; a client that never asks is closed once its first request is late,
// and one that waits between requests is not.
TEST_F(ShareTest, OneAddressLeavesPlacesAndSilentClientsGo) {
  ShareSettings few;
  few.maxClients = 4;
  StartShare(std::move(few));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(clients.back()->Send(Request(MessageTypePair("ListDevices"))));
    EXPECT_EQ(ListedSerials(ReadReply(*clients.back())), std::vector<std::string>{kSharedDashed});
  }
  auto beyond = Client();
  EXPECT_TRUE(beyond->AtEnd());
  EXPECT_TRUE(WaitForLine("too many clients at once from 127.0.0.1 (at most 3)"));
  clients.clear();

  ShareSettings hasty;
  hasty.firstRequestTime = std::chrono::milliseconds(200);
  share.reset();
  StartShare(std::move(hasty));
  auto asking = Client();
  ASSERT_TRUE(asking->Send(Request(MessageTypePair("ListDevices"))));
  ReadReply(*asking);
  auto silent = Client();
  EXPECT_TRUE(silent->AtEnd());
  EXPECT_TRUE(WaitForLine("closed: no request within 200 ms"));
  ASSERT_TRUE(asking->Send(Request(MessageTypePair("ListDevices"), 2)));
  EXPECT_EQ(ReadReply(*asking).header.tag, 2u);
}

// A daemon restart ends the clients' connections, those between requests
// as well as those listening; a new "Listen" works.
TEST_F(ShareTest, ADaemonRestartEndsClientsAndANewListenWorks) {
  StartShare();
  auto listener = Client();
  ASSERT_TRUE(listener->Send(Request(MessageTypePair("Listen"))));
  EXPECT_EQ(Number(ReadReply(*listener)), 0);
  ReadReply(*listener);  // the shared device
  auto idle = Client();
  ASSERT_TRUE(idle->Send(Request(MessageTypePair("ListDevices"))));
  EXPECT_EQ(ListedSerials(ReadReply(*idle)), std::vector<std::string>{kSharedDashed});
  simulator.Restart();
  EXPECT_TRUE(listener->AtEnd());
  EXPECT_TRUE(idle->AtEnd());
  auto again = Client();
  ASSERT_TRUE(again->Send(Request(MessageTypePair("Listen"))));
  EXPECT_EQ(Number(ReadReply(*again)), 0);
  std::string type;
  ReadReply(*again).body.GetString("MessageType", type);
  EXPECT_EQ(type, "Attached");
}

}  // namespace
}  // namespace muxbridge::cli
