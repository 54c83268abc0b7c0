#include "usbmux/device_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/device_info.h"
#include "muxbridge/muxbridge.h"
#include "platform/mutex.h"
#include "support/log_capture.h"

namespace muxbridge {
namespace {

class DeviceRegistryTest : public ::testing::Test {
 protected:
  // Fills a 64-byte buffer with a marker, asks for `index` and returns the
  // result; the buffer shows what was written.
  int32_t GetDevice(int32_t index) {
    std::memset(buffer, 0xAB, sizeof buffer);
    return CopyDeviceInfo(registry, index, reinterpret_cast<UsbmuxdDeviceInfo*>(buffer));
  }
  std::string SerialBytes(size_t count) { return std::string(buffer + 4, buffer + 4 + count); }
  bool Untouched(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (static_cast<unsigned char>(buffer[i]) != 0xAB) return false;
    }
    return true;
  }

  testing::LogCapture log;
  Mutex lock;
  DeviceRegistry registry{lock};
  char buffer[64];
};

TEST_F(DeviceRegistryTest, RecordIsFortyFiveBytes) {
  static_assert(sizeof(UsbmuxdDeviceInfo) == 45);
  static_assert(offsetof(UsbmuxdDeviceInfo, serial) == 4);
}

TEST_F(DeviceRegistryTest, EmptyTableWritesNothing) {
  EXPECT_EQ(registry.Count(), 0);
  EXPECT_EQ(GetDevice(0), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer));
  EXPECT_EQ(CopyDeviceInfo(registry, 0, nullptr), 0);
  registry.Attach("a", 1, 1);
  EXPECT_EQ(CopyDeviceInfo(registry, 0, nullptr), 0);
}

TEST_F(DeviceRegistryTest, IndexOutOfRangeWritesNothing) {
  registry.Attach("a", 1, 10);
  registry.Attach("b", 2, 20);
  registry.Attach("c", 3, 30);
  EXPECT_EQ(GetDevice(3), 0);
  EXPECT_EQ(GetDevice(-1), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer));
}

TEST_F(DeviceRegistryTest, OrderedByUnsignedBytesNotArrival) {
  registry.Attach("\xC3\xA9t\xC3\xA9", 1, 1);  // high bytes sort after ASCII
  registry.Attach("ab", 2, 2);
  registry.Attach("a", 3, 3);
  registry.Attach("B", 4, 4);  // uppercase before lowercase
  const char* expected[] = {"B", "a", "ab", "\xC3\xA9t\xC3\xA9"};
  for (int32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(GetDevice(i), 1);
    EXPECT_STREQ(buffer + 4, expected[i]) << i;
  }
}

TEST_F(DeviceRegistryTest, RecordLayoutForSerialLengths) {
  registry.Attach(std::string(25, 's'), 1, 0x01020304);
  ASSERT_EQ(GetDevice(0), 1);
  int32_t productId;
  std::memcpy(&productId, buffer, 4);
  EXPECT_EQ(productId, 0x01020304);
  EXPECT_EQ(SerialBytes(41), std::string(25, 's') + std::string(16, '\0'));
  EXPECT_TRUE(Untouched(45, sizeof buffer));
}

TEST_F(DeviceRegistryTest, LongSerialsAreCutAtFortyOneBytes) {
  for (size_t length : {40u, 41u, 60u}) {
    registry.Attach(std::string(length, static_cast<char>('a' + length % 26)), 1, 7);
    ASSERT_EQ(GetDevice(0), 1);
    std::string serial(length, static_cast<char>('a' + length % 26));
    if (length == 40) {
      EXPECT_EQ(SerialBytes(41), serial + '\0');
    } else {
      EXPECT_EQ(SerialBytes(41), serial.substr(0, 41));
    }
    EXPECT_TRUE(Untouched(45, sizeof buffer)) << length;
    registry.Detach(1);
  }
}

TEST_F(DeviceRegistryTest, AttachTwiceRefreshesInPlace) {
  registry.Attach("S", 3, 100);
  registry.Attach("S", 7, 200);
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_EQ(registry.LookUpDeviceId("S"), 7);
  EXPECT_EQ(registry.GetByIndex(0)->productId, 200);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 3 S", "[usbmuxd] Attached: 7 S"}));
}

TEST_F(DeviceRegistryTest, DetachRemovesFirstEntryWithSharedNumber) {
  registry.Attach("S2", 5, 0);
  registry.Attach("S1", 5, 0);
  registry.Detach(5);
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_EQ(registry.GetByIndex(0)->serial, "S2");
  EXPECT_EQ(log.CountLine("[usbmuxd] Detached: 5 S1"), 1);
}

TEST_F(DeviceRegistryTest, DetachOfUnknownNumberIsSilent) {
  registry.Attach("S", 5, 0);
  std::string before = log.Text();
  registry.Detach(6);
  EXPECT_EQ(registry.Count(), 1);
  EXPECT_EQ(log.Text(), before);
}

TEST_F(DeviceRegistryTest, LookUpDeviceIdMatchesWholeSerialOrAny) {
  EXPECT_EQ(registry.LookUpDeviceId(DeviceRegistry::kAnyDevice), std::nullopt);
  registry.Attach("S2", 2, 0);
  registry.Attach("S1", 1, 0);
  EXPECT_EQ(registry.LookUpDeviceId("iOS.Any"), 1);
  EXPECT_EQ(registry.LookUpDeviceId("S2"), 2);
  EXPECT_EQ(registry.LookUpDeviceId("S"), std::nullopt);
  EXPECT_EQ(registry.LookUpDeviceId("s1"), std::nullopt);
  EXPECT_EQ(registry.LookUpDeviceId(""), std::nullopt);
}

}  // namespace
}  // namespace muxbridge
