// Reading what a device tells of itself, through a tunnel to its lockdown
// service, from the simulated daemon.
#include "usbmux/lockdown_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "simulator/usbmuxd_simulator.h"

namespace muxbridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class LockdownClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simulator_.Start()); }

  bool Read(int32_t deviceId, DeviceIdentity& identity, Error& error,
            milliseconds time = milliseconds(5000)) {
    return ReadDeviceIdentity(UsbmuxdAddress{}, deviceId, stop_, steady_clock::now() + time,
                              identity, error);
  }

  sim::UsbmuxdSimulator simulator_;
  StopFlag stop_;
};

// Every value the device gives; one it keeps from a client that has not
// paired is left out.
TEST_F(LockdownClientTest, ReadsEachValueAndLeavesOutARefusedOne) {
  sim::DeviceToAttach device{"SERIAL-0001"};
  device.profile.name = "Anna's phone & <co>";
  device.profile.productVersion = "17.4";
  device.profile.refusedKeys = {"ProductType"};
  const int32_t deviceId = simulator_.AttachDevice(device);
  DeviceIdentity identity;
  Error error;
  ASSERT_TRUE(Read(deviceId, identity, error)) << error.ToText();
  EXPECT_EQ(identity.name, "Anna's phone & <co>");
  EXPECT_EQ(identity.productType, std::nullopt);
  EXPECT_EQ(identity.productVersion, "17.4");
  EXPECT_EQ(identity.deviceClass, "iPhone");
}

// A device that never answers holds the caller only until its deadline; a
// number the daemon does not know is the daemon's refusal.
TEST_F(LockdownClientTest, ASilentDeviceEndsAtTheDeadlineAndAnUnknownOneIsRefused) {
  sim::DeviceToAttach silent{"SILENT-0001"};
  silent.profile.silent = true;
  const int32_t deviceId = simulator_.AttachDevice(silent);
  DeviceIdentity identity;
  Error error;
  EXPECT_FALSE(Read(deviceId, identity, error, milliseconds(200)));
  EXPECT_EQ(error.what(), kTimedOutText);
  EXPECT_EQ(identity, DeviceIdentity{});
  EXPECT_FALSE(Read(deviceId + 5, identity, error));
  EXPECT_EQ(error.what(), "Bad device");
}

}  // namespace
}  // namespace muxbridge
