#include "usbmux/device_registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "support/platform_watch.h"
#include "support/log_capture.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace muxbridge {
namespace {

class DeviceRegistryTest : public ::testing::Test {
 protected:
  // The serials in index order.
  std::vector<std::string> Serials() {
    std::vector<std::string> serials;
    for (int32_t i = 0; i < registry_.Count(); ++i) serials.push_back(registry_.GetByIndex(i)->serial);
    return serials;
  }

  testing::LogCapture log_;
  Mutex devicesLock_;
  DeviceRegistry registry_{devicesLock_};
};

TEST_F(DeviceRegistryTest, OrderedByUnsignedBytesNotArrival) {
  registry_.Attach("\xC3\xA9t\xC3\xA9", 1, 1);  // high bytes sort after ASCII
  registry_.Attach("ab", 2, 2);
  registry_.Attach("a", 3, 3);
  registry_.Attach("B", 4, 4);  // uppercase before lowercase
  EXPECT_EQ(Serials(), (std::vector<std::string>{"B", "a", "ab", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(registry_.GetByIndex(4), std::nullopt);
  EXPECT_EQ(registry_.GetByIndex(-1), std::nullopt);
}

TEST_F(DeviceRegistryTest, AttachTwiceRefreshesInPlace) {
  registry_.Attach("S", 3, 100);
  registry_.Attach("S", 7, 200);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(registry_.LookUpDeviceId("S"), 7);
  EXPECT_EQ(registry_.GetByIndex(0)->productId, 200);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 3 S", "[usbmuxd] Attached: 7 S"}));
}

// A restarted daemon gave number 5 to S1; S2 held it from before the restart.
TEST_F(DeviceRegistryTest, AttachedNumberDropsTheOtherSerialHoldingIt) {
  registry_.Attach("S2", 5, 0);
  registry_.Attach("S1", 5, 0);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 5 S2",
                                                    "[usbmuxd] Detached: 5 S2",
                                                    "[usbmuxd] Attached: 5 S1"}));
  EXPECT_EQ(registry_.LookUpDeviceId("S2"), std::nullopt) << "never tunnelled to S1";
  registry_.Detach(5);
  EXPECT_EQ(registry_.Count(), 0) << "the live device leaves with its number";
}

// S1 is known (as 3), and comes back under the number S2 holds.
TEST_F(DeviceRegistryTest, RefreshUnderANumberAnotherSerialHoldsDropsThatOne) {
  registry_.Attach("S1", 3, 0);
  registry_.Attach("S2", 5, 0);
  registry_.Attach("S1", 5, 0);
  EXPECT_EQ(Serials(), std::vector<std::string>{"S1"});
  EXPECT_EQ(registry_.LookUpDeviceId("S1"), 5);
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 5 S2"), 1);
}

// Between a broken connection and the next one the daemon may be restarting
// and handing the old numbers to other devices: nothing is chosen then.
TEST_F(DeviceRegistryTest, ASerialIsChosenOnlyOnceTheCurrentConnectionAnnouncedIt) {
  registry_.Attach("A", 1, 0);
  registry_.EndConnection();
  EXPECT_EQ(registry_.LookUpDeviceId("A"), std::nullopt);
  EXPECT_EQ(registry_.LookUpDeviceId("iOS.Any"), std::nullopt);
  EXPECT_EQ(registry_.Count(), 1) << "the host still sees it";
  registry_.BeginConnection();
  EXPECT_EQ(registry_.LookUpDeviceId("A"), std::nullopt) << "1 may be another device's by now";
  registry_.Attach("A", 1, 0);
  EXPECT_EQ(registry_.LookUpDeviceId("A"), 1);
}

TEST_F(DeviceRegistryTest, AnyDevicePrefersDevicesOfTheCurrentConnection) {
  registry_.Attach("A-left-from-before", 7, 0);
  registry_.BeginConnection();
  EXPECT_EQ(registry_.LookUpDeviceId("iOS.Any"), 7) << "none announced yet: first of all";
  registry_.Attach("B-announced", 1, 0);
  EXPECT_EQ(registry_.LookUpDeviceId("iOS.Any"), 1);
  EXPECT_EQ(registry_.Count(), 2);
}

// A host thread that holds the standard output lock (or whose output pipe is
// full) while it asks for the count must not wait for the listener's line.
TEST_F(DeviceRegistryTest, LinesAreWrittenAfterTheTableIsReleased) {
  flockfile(stdout);
  std::atomic<pid_t> writer{0};
  std::thread listener([&] {
    writer = gettid();
    registry_.Attach("S", 1, 0);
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
  registry_.Attach(serial, 1, 0);
  registry_.Detach(1);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 1 " + shown,
                                                    "[usbmuxd] Detached: 1 " + shown}));
  registry_.Attach(serial, 2, 0);
  EXPECT_EQ(registry_.GetByIndex(0)->serial, serial);
}

TEST_F(DeviceRegistryTest, DetachOfUnknownNumberIsSilent) {
  registry_.Attach("S", 5, 0);
  std::string before = log_.Text();
  registry_.Detach(6);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(log_.Text(), before);
}

TEST_F(DeviceRegistryTest, LookUpDeviceIdMatchesWholeSerialOrAny) {
  EXPECT_EQ(registry_.LookUpDeviceId(DeviceRegistry::kAnyDevice), std::nullopt);
  registry_.Attach("S2", 2, 0);
  registry_.Attach("S1", 1, 0);
  EXPECT_EQ(registry_.LookUpDeviceId("iOS.Any"), 1);
  EXPECT_EQ(registry_.LookUpDeviceId("S2"), 2);
  EXPECT_EQ(registry_.LookUpDeviceId("S"), std::nullopt);
  EXPECT_EQ(registry_.LookUpDeviceId("s1"), std::nullopt);
  EXPECT_EQ(registry_.LookUpDeviceId(""), std::nullopt);
}

}  // namespace
}  // namespace muxbridge
