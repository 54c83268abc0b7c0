// The 45-byte record the host's UsbmuxdGetDevice is given, filled from a
// device table.
#include "frame/device_info.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "muxbridge/muxbridge.h"
#include "platform/mutex.h"
#include "testing/device_table.h"
#include "testing/log_capture.h"
#include "usbmux/device_registry.h"

namespace muxbridge {
namespace {

class DeviceInfoTest : public ::testing::Test {
 protected:
  // Fills a 64-byte buffer with a marker, asks for `index` and returns the
  // result; the buffer shows what was written.
  int32_t GetDevice(int32_t index) {
    // Bytes CopyDeviceInfo does not write keep the 0xAB marker, which Untouched checks for.
    std::memset(buffer_, 0xAB, sizeof buffer_);
    return CopyDeviceInfo(registry_, index, reinterpret_cast<UsbmuxdDeviceInfo*>(buffer_));
  }
  // The serial starts at offset 4, after the 4-byte productId.
  std::string SerialBytes(size_t count) { return std::string(buffer_ + 4, buffer_ + 4 + count); }
  bool Untouched(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (static_cast<unsigned char>(buffer_[i]) != 0xAB) return false;
    }
    return true;
  }

  // Declared first, so capture is in place before the registry is built.
  testing::LogCapture log_;
  Mutex devicesLock_;
  // Declared after devicesLock_, which it is given and which must be constructed first.
  DeviceRegistry registry_{devicesLock_};
  char buffer_[64];
};

TEST_F(DeviceInfoTest, RecordIsFortyFiveBytes) {
  static_assert(sizeof(UsbmuxdDeviceInfo) == 45);
  static_assert(offsetof(UsbmuxdDeviceInfo, serial) == 4);
}

TEST_F(DeviceInfoTest, EmptyTableWritesNothing) {
  EXPECT_EQ(registry_.Count(), 0);
  EXPECT_EQ(GetDevice(0), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer_));
  // A null record pointer returns 0 both with an empty table and, below, with one device.
  EXPECT_EQ(CopyDeviceInfo(registry_, 0, nullptr), 0);
  testing::AttachUsb(registry_, "a", 1, 1);
  EXPECT_EQ(CopyDeviceInfo(registry_, 0, nullptr), 0);
}

TEST_F(DeviceInfoTest, IndexOutOfRangeWritesNothing) {
  testing::AttachUsb(registry_, "a", 1, 10);
  testing::AttachUsb(registry_, "b", 2, 20);
  testing::AttachUsb(registry_, "c", 3, 30);
  EXPECT_EQ(GetDevice(3), 0);
  EXPECT_EQ(GetDevice(-1), 0);
  EXPECT_TRUE(Untouched(0, sizeof buffer_));
}

TEST_F(DeviceInfoTest, RecordLayoutForSerialLengths) {
  testing::AttachUsb(registry_, std::string(25, 's'), 1, 0x01020304);
  ASSERT_EQ(GetDevice(0), 1);
  int32_t productId;
  std::memcpy(&productId, buffer_, 4);
  EXPECT_EQ(productId, 0x01020304);
  // 25 serial bytes and 16 zero bytes fill the 41-byte field; 4 + 41 = 45 bytes.
  EXPECT_EQ(SerialBytes(41), std::string(25, 's') + std::string(16, '\0'));
  EXPECT_TRUE(Untouched(45, sizeof buffer_));
}

TEST_F(DeviceInfoTest, LongSerialsAreCutAtFortyOneBytes) {
  for (size_t length : {40u, 41u, 60u}) {
    testing::AttachUsb(registry_, std::string(length, static_cast<char>('a' + length % 26)), 1, 7);
    ASSERT_EQ(GetDevice(0), 1);
    std::string serial(length, static_cast<char>('a' + length % 26));
    // A 40-byte serial leaves room for one zero; 41 and 60 fill all 41 bytes with no terminator,
    // and 60 is cut to its first 41.
    if (length == 40) {
      EXPECT_EQ(SerialBytes(41), serial + '\0');
    } else {
      EXPECT_EQ(SerialBytes(41), serial.substr(0, 41));
    }
    EXPECT_TRUE(Untouched(45, sizeof buffer_)) << length;
    // Removes this pass's device, so the next one is again at index 0.
    registry_.Detach(1);
  }
}

}  // namespace
}  // namespace muxbridge
