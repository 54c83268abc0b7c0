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
    std::memset(buffer_, 0xAB, sizeof buffer_);
    return CopyDeviceInfo(registry_, index, reinterpret_cast<UsbmuxdDeviceInfo*>(buffer_));
  }
  std::string SerialBytes(size_t count) { return std::string(buffer_ + 4, buffer_ + 4 + count); }
  bool Untouched(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (static_cast<unsigned char>(buffer_[i]) != 0xAB) return false;
    }
    return true;
  }

  testing::LogCapture log_;
  Mutex lock_;
  DeviceRegistry registry_{lock_};
  char buffer_[64];
};

TEST_F(DeviceRegistryTest, RecordIsFortyFiveBytes) {
  static_assert(sizeof(UsbmuxdDeviceInfo) == 45);
  static_assert(offsetof(UsbmuxdDeviceInfo, serial) == 4);
}

TEST_F(DeviceRegistryTest, EmptyTableWritesNothing) {
  EXPECT_EQ(registry_.Count(), 0);
  EXPECT_EQ(GetDevice(0), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer_));
  EXPECT_EQ(CopyDeviceInfo(registry_, 0, nullptr), 0);
  registry_.Attach("a", 1, 1);
  EXPECT_EQ(CopyDeviceInfo(registry_, 0, nullptr), 0);
}

TEST_F(DeviceRegistryTest, IndexOutOfRangeWritesNothing) {
  registry_.Attach("a", 1, 10);
  registry_.Attach("b", 2, 20);
  registry_.Attach("c", 3, 30);
  EXPECT_EQ(GetDevice(3), 0);
  EXPECT_EQ(GetDevice(-1), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer_));
}

TEST_F(DeviceRegistryTest, OrderedByUnsignedBytesNotArrival) {
  registry_.Attach("\xC3\xA9t\xC3\xA9", 1, 1);  // high bytes sort after ASCII
  registry_.Attach("ab", 2, 2);
  registry_.Attach("a", 3, 3);
  registry_.Attach("B", 4, 4);  // uppercase before lowercase
  const char* expected[] = {"B", "a", "ab", "\xC3\xA9t\xC3\xA9"};
  for (int32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(GetDevice(i), 1);
    EXPECT_STREQ(buffer_ + 4, expected[i]) << i;
  }
}

TEST_F(DeviceRegistryTest, RecordLayoutForSerialLengths) {
  registry_.Attach(std::string(25, 's'), 1, 0x01020304);
  ASSERT_EQ(GetDevice(0), 1);
  int32_t productId;
  std::memcpy(&productId, buffer_, 4);
  EXPECT_EQ(productId, 0x01020304);
  EXPECT_EQ(SerialBytes(41), std::string(25, 's') + std::string(16, '\0'));
  EXPECT_TRUE(Untouched(45, sizeof buffer_));
}

TEST_F(DeviceRegistryTest, LongSerialsAreCutAtFortyOneBytes) {
  for (size_t length : {40u, 41u, 60u}) {
    registry_.Attach(std::string(length, static_cast<char>('a' + length % 26)), 1, 7);
    ASSERT_EQ(GetDevice(0), 1);
    std::string serial(length, static_cast<char>('a' + length % 26));
    if (length == 40) {
      EXPECT_EQ(SerialBytes(41), serial + '\0');
    } else {
      EXPECT_EQ(SerialBytes(41), serial.substr(0, 41));
    }
    EXPECT_TRUE(Untouched(45, sizeof buffer_)) << length;
    registry_.Detach(1);
  }
}

TEST_F(DeviceRegistryTest, AttachTwiceRefreshesInPlace) {
  registry_.Attach("S", 3, 100);
  registry_.Attach("S", 7, 200);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(registry_.LookUpDeviceId("S"), 7);
  EXPECT_EQ(registry_.GetByIndex(0)->productId, 200);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[usbmuxd] Attached: 3 S", "[usbmuxd] Attached: 7 S"}));
}

TEST_F(DeviceRegistryTest, DetachRemovesFirstEntryWithSharedNumber) {
  registry_.Attach("S2", 5, 0);
  registry_.Attach("S1", 5, 0);
  registry_.Detach(5);
  EXPECT_EQ(registry_.Count(), 1);
  EXPECT_EQ(registry_.GetByIndex(0)->serial, "S2");
  EXPECT_EQ(log_.CountLine("[usbmuxd] Detached: 5 S1"), 1);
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
