// What each request comes to, on the request alone, and which clients a
// share takes.
#include "cli/share/share_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "cli/share/client_networks.h"
#include "plist/xml_plist_reader.h"
#include "simulator/request_builder.h"

namespace muxbridge::cli {
namespace {

using Action = Verdict::Action;
using sim::DataPair;
using sim::IntegerPair;
using sim::MessageTypePair;
using sim::PlistText;
using sim::StringPair;

// The shared serial in its dashed form; the undashed form further down must be judged as the same
// device.
constexpr char kShared[] = "00008030-001A35E22E38802E";

// One request and the verdict expected for it; `answer` is compared only when `action` is Answer,
// and `refused` says whether the verdict must carry refusal text.
struct JudgeCase {
  const char* what;
  bool allowPairRecords;
  std::string content;  // the dict's content; "" with `plist` false: no readable body
  Action action;
  UsbmuxdResult answer = UsbmuxdResult::BadCommand;
  bool refused = false;
  // The default header is version 1, message 8, the only form the loop expects to be answered as
  // not binary.
  UsbmuxdPacket header{0, 1, 8, 3};
};

TEST(SharePolicyTest, JudgesEachRequestOnItsOwn) {
  const std::string read = MessageTypePair("ReadPairRecord");
  const std::string save = MessageTypePair("SavePairRecord");
  const std::string undashed = "00008030001A35E22E38802E";
  // Each refused case has the action Answer, except "no type", which expects Close with no answer
  // compared. The binary and later-version cases override the header.
  const JudgeCase cases[] = {
      {"list", false, MessageTypePair("ListDevices"), Action::ListDevices},
      {"listen", false, MessageTypePair("Listen"), Action::Listen},
      {"listeners", false, MessageTypePair("ListListeners"), Action::ListListeners},
      {"connect", false,
       MessageTypePair("Connect") + IntegerPair("DeviceID", 3) + IntegerPair("PortNumber", 0x611E),
       Action::Connect},
      {"connect, no device", false, MessageTypePair("Connect") + IntegerPair("PortNumber", 1),
       Action::Answer, UsbmuxdResult::BadDevice, true},
      {"connect, port too large", false,
       MessageTypePair("Connect") + IntegerPair("DeviceID", 3) + IntegerPair("PortNumber", 70000),
       Action::Answer, UsbmuxdResult::BadCommand, true},
      {"unknown", false, MessageTypePair("NoSuchThing"), Action::Answer, UsbmuxdResult::BadCommand,
       true},
      {"no type", false, IntegerPair("DeviceID", 3), Action::Close, {}, true},
      {"buid off", false, MessageTypePair("ReadBUID"), Action::Answer, UsbmuxdResult::BadCommand,
       true},
      {"buid on", true, MessageTypePair("ReadBUID"), Action::ReadBuid},
      {"record off", false, read + StringPair("PairRecordID", kShared), Action::Answer,
       UsbmuxdResult::BadDevice, true},
      {"record on", true, read + StringPair("PairRecordID", kShared), Action::ReadPairRecord},
      {"record, other form", true, read + StringPair("PairRecordID", undashed),
       Action::ReadPairRecord},
      {"record of another", true, read + StringPair("PairRecordID", "OTHER-DEVICE"), Action::Answer,
       UsbmuxdResult::BadDevice, true},
      {"record as a path", true, read + StringPair("PairRecordID", "../x"), Action::Answer,
       UsbmuxdResult::BadDevice, true},
      {"record, no id", true, read, Action::Answer, UsbmuxdResult::BadDevice, true},
      {"save off", false,
       save + StringPair("PairRecordID", kShared) + DataPair("PairRecordData", "AA=="),
       Action::Answer, UsbmuxdResult::BadCommand, true},
      {"save on", true,
       save + StringPair("PairRecordID", kShared) + DataPair("PairRecordData", "AA=="),
       Action::SavePairRecord},
      {"save, no data", true, save + StringPair("PairRecordID", kShared), Action::Answer,
       UsbmuxdResult::InvalidArgument, true},
      {"delete on", true, MessageTypePair("DeletePairRecord") + StringPair("PairRecordID", kShared),
       Action::DeletePairRecord},
      {"binary listen", true, "", Action::Answer, UsbmuxdResult::BadCommand, true, {0, 0, 3, 3}},
      {"binary, version 1",
       true,
       "",
       Action::Answer,
       UsbmuxdResult::BadCommand,
       true,
       {0, 1, 2, 3}},
      {"later version",
       true,
       MessageTypePair("Listen"),
       Action::Answer,
       UsbmuxdResult::BadVersion,
       true,
       {0, 2, 8, 3}},
  };
  // Each case gets its own policy that shares only kShared, does not share all serials, and takes
  // the pair-record flag from the case.
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const SharePolicy policy(ShareRules{{kShared}, false, c.allowPairRecords});
    PlistDict body;
    const std::string text = PlistText(c.content);
    ReadXmlPlist(text.c_str(), body);
    // An empty content stands for an unreadable body, so the policy gets a null body and must
    // decide from the header alone.
    const Verdict verdict = policy.Judge(c.header, c.content.empty() ? nullptr : &body);
    EXPECT_EQ(verdict.action, c.action);
    if (c.action == Action::Answer) {
      EXPECT_EQ(verdict.answer, c.answer);
      // A refusal is framed in binary whenever the request was not version 1 with message 8;
      // "later version" (version 2) therefore gets a binary BadVersion answer.
      EXPECT_EQ(verdict.binary, c.header.message != 8 || c.header.version != 1);
    }
    EXPECT_EQ(!verdict.refusal.empty(), c.refused) << verdict.refusal;
    if (c.action == Action::Connect) {
      // The request carried port 0x611E with its bytes swapped; the verdict holds 0x1E61 (7777). A
      // value of 70000 cannot fit 16 bits and is refused as BadCommand.
      EXPECT_EQ(verdict.deviceId, 3);
      EXPECT_EQ(verdict.port, 0x1E61);
    }
  }
}

// A refusal quotes at most the start of what the client wrote, however
// long, and never half a character.
TEST(SharePolicyTest, RefusalsQuoteOnlyTheStartOfLongClientText) {
  // "x" plus 40 two-byte characters makes 81 bytes. The character pairs start at odd offsets, so
  // offset 63 begins a pair, and the quote stops at 63 bytes rather than split it at 64.
  std::string accented = "x";
  for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";  // two bytes each: 64 is inside one
  struct Case {
    std::string content;
    std::string quoted;
  };
  // Longer text is cut to 64 bytes and marked with "..."; text of exactly 64 bytes is quoted whole
  // and followed by ":", so the mark appears only after a cut.
  const Case cases[] = {
      {MessageTypePair(std::string(60000, 'A')), "\"" + std::string(64, 'A') + "\"..."},
      {MessageTypePair("ReadPairRecord") + StringPair("PairRecordID", std::string(5000, 'x')),
       "\"" + std::string(64, 'x') + "\"..."},
      {MessageTypePair(accented), "\"" + accented.substr(0, 63) + "\"..."},
      {MessageTypePair(std::string(64, 'B')), "\"" + std::string(64, 'B') + "\":"},
  };
  // The 5000-byte PairRecordID is refused like any other request, and its quote is cut in the same
  // way.
  const SharePolicy policy(ShareRules{{kShared}});
  for (const Case& c : cases) {
    PlistDict body;
    const std::string text = PlistText(c.content);
    ReadXmlPlist(text.c_str(), body);
    const Verdict verdict = policy.Judge(UsbmuxdPacket{0, 1, 8, 3}, &body);
    EXPECT_NE(verdict.refusal.find(c.quoted), std::string::npos) << verdict.refusal;
    // However long the input (up to 60000 bytes here), the whole refusal stays under 120 bytes.
    EXPECT_LT(verdict.refusal.size(), 120u);
  }
}

// A listed serial matches in either form, with or without dashes, but matching is case-sensitive,
// so "serial-a" is not shared. The second rule field shares any serial even with an empty list.
TEST(SharePolicyTest, SharesSerialsInEitherFormOrAll) {
  const SharePolicy some(ShareRules{{"00008030001A35E22E38802E", "SERIAL-A"}});
  EXPECT_TRUE(some.Shares("00008030-001A35E22E38802E"));
  EXPECT_TRUE(some.Shares("SERIAL-A"));
  EXPECT_FALSE(some.Shares("SERIAL-B"));
  EXPECT_FALSE(some.Shares("serial-a"));
  EXPECT_TRUE(SharePolicy(ShareRules{{}, true}).Shares("ANY"));
}

// Builds a peer address from text, trying IPv4 first and then IPv6 over the same zeroed storage,
// so the port is always 0. If both parses fail, the test fails and the result is an IPv6 peer with
// an all-zero address.
sockaddr_storage Peer(const char* address) {
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
  if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    v6.sin6_family = AF_INET6;
  }
  return peer;
}

TEST(ClientNetworksTest, LoopbackOnlyUnlessNetworksAreNamed) {
  struct Case {
    std::vector<std::string> allowed;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", true},
      {{}, "127.3.2.1", true},
      {{}, "::1", true},
      {{}, "::ffff:127.0.0.1", true},
      {{}, "192.0.2.1", false},
      {{}, "fe80::1", false},
      {{"192.0.2.0/24"}, "192.0.2.77", true},
      {{"192.0.2.0/24"}, "192.0.3.1", false},
      {{"192.0.2.0/24"}, "127.0.0.1", false},
      {{"192.0.2.0/24"}, "::ffff:192.0.2.9", true},
      {{"10.0.0.0/9"}, "10.127.0.1", true},
      {{"10.0.0.0/9"}, "10.128.0.1", false},
      {{"2001:db8::/32"}, "2001:db8:1::5", true},
      {{"2001:db8::/32"}, "2001:db9::5", false},
      {{"198.51.100.7"}, "198.51.100.7", true},
      {{"0.0.0.0/0"}, "203.0.113.1", true},
  };
  for (const Case& c : cases) {
    // A fresh set for each case keeps networks from carrying over between cases.
    ClientNetworks networks;
    std::string error;
    for (const std::string& each : c.allowed) ASSERT_TRUE(networks.Add(each, error)) << error;
    EXPECT_EQ(networks.Admits(Peer(c.peer)), c.admitted) << c.peer;
  }
  ClientNetworks networks;
  std::string error;
  // Refused inputs: a prefix beyond 32 or 128 bits, a host that is not an address, and an empty or
  // non-numeric prefix. Only the false return is checked, not the error text.
  for (const char* bad : {"10.0.0.0/33", "::/129", "host/8", "10.0.0.0/", "10.0.0.0/x"}) {
    EXPECT_FALSE(networks.Add(bad, error)) << bad;
  }
}

}  // namespace
}  // namespace muxbridge::cli
