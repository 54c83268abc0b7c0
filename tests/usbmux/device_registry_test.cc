#include "usbmux/device_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "testing/device_table.h"
#include "testing/log_capture.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

class DeviceRegistryTest : public ::testing::Test {
 protected:
  // The serials in index order.
  std::vector<std::string> Serials() {
    std::vector<std::string> serials;
    for (int32_t i = 0; i < registry_.Count(); ++i)
      serials.push_back(registry_.GetByIndex(i)->serial);
    return serials;
  }

  // What a listener does around a connection to the daemon: the entries
  // it announces, then the end of its first burst.
  void Announce(const std::vector<UsbmuxdDevice>& devices) {
    registry_.BeginConnection();
    for (const UsbmuxdDevice& device : devices) registry_.Attach(device);
    registry_.EndAnnouncements();
  }
  // The table as a listener's finished announcements leave it.
  void Vouch() { Announce({}); }

  testing::LogCapture log_;
  Mutex devicesLock_;
  DeviceRegistry registry_{devicesLock_};
};

UsbmuxdDevice Usb(const std::string& serial, int32_t deviceId) {
  UsbmuxdDevice device;
  device.serial = serial;
  device.deviceId = deviceId;
  device.details.connectionType = "USB";
  return device;
}

UsbmuxdDevice Network(const std::string& serial, int32_t deviceId) {
  UsbmuxdDevice device = Usb(serial, deviceId);
  device.details.connectionType = "Network";
  device.details.networkAddress = {0x10, 0x02, 0, 0, 192, 168, 1, 5};
  return device;
}

TEST_F(DeviceRegistryTest, OrderedByUnsignedBytesNotArrival) {
  testing::AttachUsb(registry_, "\xC3\xA9t\xC3\xA9", 1, 1);  // high bytes sort after ASCII
  testing::AttachUsb(registry_, "ab", 2, 2);
  testing::AttachUsb(registry_, "a", 3, 3);
  testing::AttachUsb(registry_, "B", 4, 4);  // uppercase before lowercase
  EXPECT_EQ(Serials(), (std::vector<std::string>{"B", "a", "ab", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(registry_.GetByIndex(4), std::nullopt);
  EXPECT_EQ(registry_.GetByIndex(-1), std::nullopt);
}

TEST_F(DeviceRegistryTest, AttachTwiceRefreshesInPlace) {
  registry_.BeginConnection();
  testing::AttachUsb(registry_, "S", 3, 100);
  testing::AttachUsb(registry_, "S", 7, 200);
  registry_.EndAnnouncements();
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "S"), 7);
  EXPECT_EQ(registry_.GetByIndex(0)->productId, 200);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"[usbmuxd] Attached: 3 S", "[usbmuxd] Attached: 7 S"}));
}

// A restarted daemon numbers the devices still present afresh, in another
// order: the host never sees one go while it does.
TEST_F(DeviceRegistryTest, RenumberingKeepsEveryPresentDevice) {
  Announce({Usb("A", 1), Usb("B", 2)});
  registry_.EndConnection();
  registry_.BeginConnection();
  registry_.Attach(Usb("B", 1));
  EXPECT_EQ(registry_.Count(), 2);
  registry_.Attach(Usb("A", 2));
  registry_.EndAnnouncements();
  EXPECT_EQ(registry_.Count(), 2);
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 1 A"), 0);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "A"), 2);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "B"), 1);
}

// A device unplugged while the daemon was down is not announced again: it
// goes once the new connection's burst is over, and only then.
TEST_F(DeviceRegistryTest, DevicesTheNewConnectionDidNotAnnounceGoAfterItsBurst) {
  Announce({Usb("S1", 1), Usb("S2", 2)});
  registry_.EndConnection();
  registry_.BeginConnection();
  registry_.Attach(Usb("S2", 1));
  EXPECT_EQ(registry_.Count(), 2) << "the burst may still announce S1";
  EXPECT_EQ(registry_.LookUpDevice("S1", {}).kind, DeviceRegistry::LookUp::Kind::Unknown);
  EXPECT_EQ(registry_.LookUpDevice("iOS.Any", {}).kind, DeviceRegistry::LookUp::Kind::Unknown);
  registry_.EndAnnouncements();
  EXPECT_EQ(Serials(), std::vector<std::string>{"S2"});
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 1 S1"), 1);
  EXPECT_EQ(registry_.LookUpDevice("S1", {}).kind, DeviceRegistry::LookUp::Kind::NotFound);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "iOS.Any"), 1);
}

// A "Detached" for a number two entries hold removes the one the current
// connection announced; only when none did, the first in serial order.
TEST_F(DeviceRegistryTest, DetachedTakesTheCurrentConnectionsHolderOfTheNumber) {
  Announce({Usb("S1", 5)});
  registry_.BeginConnection();
  registry_.Attach(Usb("S2", 5));
  registry_.Detach(5);
  EXPECT_EQ(Serials(), std::vector<std::string>{"S1"});
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 5 S2"), 1);
  registry_.Detach(5);
  EXPECT_EQ(registry_.Count(), 0) << "then the one left from before";
}

// A device reached over USB and the network at once: one row, USB chosen
// unless asked otherwise, and it goes only with its last connection.
TEST_F(DeviceRegistryTest, OneRowPerDeviceHoweverManyWaysItIsReached) {
  Announce({Network("S", 4), Usb("S", 3)});
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "S"), 3);
  DeviceSelection network;
  network.prefer = ConnectionType::Network;
  EXPECT_EQ(registry_.LookUpDevice("S", network).deviceId, 4);
  registry_.Attach(Network("S", 9));  // the same way again: refreshed in place
  EXPECT_EQ(registry_.Snapshot().begin()->second.links.size(), 2u);
  registry_.Detach(3);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "S"), 9) << "the network one is left";
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 3 S"), 0);
  registry_.Detach(9);
  EXPECT_EQ(registry_.Count(), 0);
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 9 S"), 1);
}

// A network connection may come without a product id: the host still reads
// the USB one, also once only the network connection is left.
TEST_F(DeviceRegistryTest, AConnectionWithoutAProductIdKeepsTheDevicesOne) {
  UsbmuxdDevice usb = Usb("S", 3);
  usb.productId = 4776;
  Announce({usb, Network("S", 4)});
  EXPECT_EQ(registry_.GetByIndex(0)->productId, 4776);
  registry_.Detach(3);
  EXPECT_EQ(registry_.GetByIndex(0)->productId, 4776);
}

// Between a broken connection and the next one the daemon may be restarting
// and handing the old numbers to other devices: the table vouches for
// nothing then, and for a serial again once the new connection announced it.
TEST_F(DeviceRegistryTest, ASerialIsChosenOnlyOnceTheCurrentConnectionAnnouncedIt) {
  Announce({Usb("A", 1), Usb("B", 2)});
  registry_.EndConnection();
  using Kind = DeviceRegistry::LookUp::Kind;
  const DeviceRegistry::LookUp a = registry_.LookUpDevice("B", {});
  EXPECT_EQ(a.kind, Kind::Unknown);
  EXPECT_EQ(a.candidates, std::vector<std::string>{"B"});
  const DeviceRegistry::LookUp any = registry_.LookUpDevice("iOS.Any", {});
  EXPECT_EQ(any.kind, Kind::Unknown);
  EXPECT_EQ(any.candidates, (std::vector<std::string>{"A", "B"}))
      << "the table's serials, in order";
  EXPECT_EQ(registry_.LookUpDevice("C", {}).kind, Kind::Unlisted) << "the table chooses: none";
  registry_.BeginConnection();
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "A"), std::nullopt)
      << "1 may be another device's by now";
  testing::AttachUsb(registry_, "A", 1, 0);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "A"), 1);
}

// While a new connection announces what the daemon has, a device's other
// connection may still be to come: one preferred that the table has not
// heard of is asked for, not replaced by the other.
TEST_F(DeviceRegistryTest, APreferredConnectionNotAnnouncedYetIsAskedFor) {
  DeviceSelection network;
  network.prefer = ConnectionType::Network;
  registry_.BeginConnection();
  registry_.Attach(Usb("S", 1));
  EXPECT_EQ(registry_.LookUpDevice("S", network).kind, DeviceRegistry::LookUp::Kind::Unknown);
  EXPECT_EQ(registry_.LookUpDevice("S", {}).kind, DeviceRegistry::LookUp::Kind::Found);
  registry_.EndAnnouncements();
  const DeviceRegistry::LookUp found = registry_.LookUpDevice("S", network);
  EXPECT_EQ(found.kind, DeviceRegistry::LookUp::Kind::Found) << "it has none: USB it is";
  EXPECT_EQ(found.deviceId, 1);
}

// A host thread that holds the standard output lock (or whose output pipe is
// full) while it asks for the count must not wait for the listener's line.
TEST_F(DeviceRegistryTest, LinesAreWrittenAfterTheTableIsReleased) {
  flockfile(stdout);
  std::atomic<pid_t> writer{0};
  std::thread listener([&] {
    writer = gettid();
    testing::AttachUsb(registry_, "S", 1, 0);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return writer != 0; }));
  ASSERT_TRUE(testing::PlatformWatch::Get().WaitUntilThreadWaits(writer, WaitKind::LogWrite));
  std::atomic<int32_t> count{-1};
  std::thread host([&] { count = registry_.Count(); });
  bool answered = testing::WaitUntil([&] { return count != -1; });
  funlockfile(stdout);
  host.join();
  listener.join();
  EXPECT_TRUE(answered) << "the count waited for the log line";
  EXPECT_EQ(count, 1);
}

// Serials come from the daemon: a line end in one must not forge a log line,
// an escape sequence (7-bit or 8-bit) must not reach the terminal, and a
// backslash must not make an escape of its own. The table keeps the bytes.
TEST_F(DeviceRegistryTest, ControlCharactersInSerialsAreEscapedInLines) {
  const std::string serial = "S\n[proxy] Connected\x1b[2J\x7f\xc2\x9b\\x0A\xc3\xa9";
  const std::string shown = "S\\x0A[proxy] Connected\\x1B[2J\\x7F\\xC2\\x9B\\x5Cx0A\xc3\xa9";
  testing::AttachUsb(registry_, serial, 1, 0);
  registry_.Detach(1);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 1 " + shown,
                                                    "[usbmuxd] Detached: 1 " + shown}));
  testing::AttachUsb(registry_, serial, 2, 0);
  EXPECT_EQ(registry_.GetByIndex(0)->serial, serial);
}

TEST_F(DeviceRegistryTest, DetachOfUnknownNumberIsSilent) {
  testing::AttachUsb(registry_, "S", 5, 0);
  std::string before = log_.Text();
  registry_.Detach(6);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(log_.Text(), before);
}

TEST_F(DeviceRegistryTest, LookUpDeviceIdMatchesWholeSerialOrAny) {
  EXPECT_EQ(registry_.LookUpDevice("S1", {}).kind, DeviceRegistry::LookUp::Kind::Unlisted)
      << "no listener has told what the daemon has";
  Vouch();
  EXPECT_EQ(registry_.LookUpDevice("S1", {}).kind, DeviceRegistry::LookUp::Kind::NotFound);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, DeviceRegistry::kAnyDevice), std::nullopt);
  testing::AttachUsb(registry_, "S2", 2, 0);
  testing::AttachUsb(registry_, "S1", 1, 0);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "iOS.Any"), 1);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "S2"), 2);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "S"), std::nullopt);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "s1"), std::nullopt);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, ""), std::nullopt);
}

// Asked for only the preferred connection, a device reached only the other
// way is not there: the first device is the first one reached that way.
TEST_F(DeviceRegistryTest, OnlyThePreferredConnectionWhereAsked) {
  Announce({Usb("A-USB", 1), Network("B-BOTH", 2), Usb("B-BOTH", 3), Network("C-NET", 4)});
  DeviceSelection usbOnly;
  usbOnly.onlyPreferred = true;
  DeviceSelection networkOnly = usbOnly;
  networkOnly.prefer = ConnectionType::Network;
  struct Case {
    const char* selector;
    const DeviceSelection& selection;
    std::optional<int32_t> deviceId;  // nothing: not found
  };
  const Case cases[] = {
      {"iOS.Any", usbOnly, 1},    {"iOS.Any", networkOnly, 2}, {"A-USB", usbOnly, 1},
      {"A-USB", networkOnly, {}}, {"B-BOTH", usbOnly, 3},      {"B-BOTH", networkOnly, 2},
      {"C-NET", usbOnly, {}},     {"C-NET", networkOnly, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + (&c.selection == &usbOnly ? " usb" : " network"));
    const DeviceRegistry::LookUp found = registry_.LookUpDevice(c.selector, c.selection);
    if (c.deviceId) {
      EXPECT_EQ(found.kind, DeviceRegistry::LookUp::Kind::Found);
      EXPECT_EQ(found.deviceId, *c.deviceId);
    } else {
      EXPECT_EQ(found.kind, DeviceRegistry::LookUp::Kind::NotFound);
    }
  }
  DeviceSelection either;
  either.prefer = ConnectionType::Network;
  EXPECT_EQ(registry_.LookUpDevice("A-USB", either).deviceId, 1) << "by default, the other way";
}

// A 24-digit serial and its dashed form name the same device, where asked.
TEST_F(DeviceRegistryTest, SerialFormsMatchOnlyWhereAsked) {
  Announce({Usb("00008030-001A35E11234802E", 1), Usb("0123456789ABCDEF01234567", 2)});
  DeviceSelection forms;
  forms.matchSerialForms = true;
  EXPECT_EQ(registry_.LookUpDevice("00008030001A35E11234802E", forms).deviceId, 1);
  EXPECT_EQ(registry_.LookUpDevice("01234567-89ABCDEF01234567", forms).deviceId, 2);
  EXPECT_EQ(testing::LookUpDeviceId(registry_, "00008030001A35E11234802E"), std::nullopt);
  EXPECT_EQ(registry_.LookUpDevice("00008030001A35E1123480", forms).kind,
            DeviceRegistry::LookUp::Kind::NotFound);
}

}  // namespace
}  // namespace muxbridge
