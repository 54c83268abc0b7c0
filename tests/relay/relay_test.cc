// The relay in-process against the simulated daemon: many forwards on one
// loop, each client tunnelled to its own device, detaches that end only
// their device's tunnels, refusals, and bytes that arrive whole.
#include "relay/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/mutex.h"
#include "relay/relay_connection.h"
#include "simulator/usbmuxd_simulator.h"
#include "testing/platform_watch.h"
#include "testing/test_client.h"
#include "testing/wait.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"

namespace muxbridge {
namespace {

using testing::TestClient;
using testing::WaitUntil;

// Device ports of the simulator's services, added in SetUp.
constexpr uint16_t kEcho = 7777;
constexpr uint16_t kSerial = 7778;
constexpr uint16_t kSource = 7779;
constexpr uint16_t kDelay = 7780;
// Bytes the Source service sends before ending; the download test expects exactly this many.
constexpr uint64_t kSourceBytes = 3 * 1024 * 1024 + 17;

// What the relay told, for the test thread to wait on.
class Recorder : public RelayObserver {
 public:
  void DeviceAttached(const DeviceEntry& device) override { Add("attached " + device.serial); }
  void DeviceDetached(const std::string& serial) override { Add("detached " + serial); }
  void DeviceChanged(const DeviceEntry& device) override { Add("changed " + device.serial); }
  void ClientRefused(uint16_t, const std::string& reason) override { Add("refused " + reason); }
  void ClientFailed(uint16_t, const Error& reason) override { Add("failed " + reason.ToText()); }
  void ConnectionEnded(const RelayConnectionReport& report) override {
    Add("ended " + report.serial);
  }
  // `event` was told at least `times` times.
  bool Saw(const std::string& event, size_t times = 1) {
    return WaitUntil([&] { return Count(event) >= times; });
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(event));
  }
  std::mutex lock_;
  std::vector<std::string> events_;
};

ListenerOptions NetworkDevicesToo() {
  ListenerOptions options;
  options.productIds = ProductIdRule::OptionalForNetwork;
  return options;
}

class RelayTest : public ::testing::Test {
 protected:
  // The loop must be running before OnLoop posts to it, or the wait for relay_->Start() would time
  // out.
  void SetUp() override {
    simulator_.policy().AddService(kEcho, sim::ServiceConfig::Echo());
    simulator_.policy().AddService(kSerial, sim::ServiceConfig::Serial());
    simulator_.policy().AddService(kSource, sim::ServiceConfig::Source(kSourceBytes, 7));
    simulator_.policy().AddService(kDelay, sim::ServiceConfig::Delay(50));
    ASSERT_TRUE(simulator_.Start());
    listener_.Start();
    relay_ = std::make_unique<Relay>(loop_, devices_, RelayOptions{}, recorder_);
    thread_ = std::thread([this] { loop_.Run(); });
    OnLoop([this] { relay_->Start(); });
  }
  // Shutdown runs on the loop thread before Quit; the relay is freed only after the loop thread is
  // joined, so no posted task can still use it.
  void TearDown() override {
    OnLoop([this] { relay_->Shutdown(); });
    loop_.Quit();
    thread_.join();
    relay_.reset();
    listener_.Stop();
  }

  // `done` lives on this frame, and the wait keeps it alive until the posted task has run.
  void OnLoop(const std::function<void()>& task) {
    std::atomic<bool> done{false};
    loop_.Post([&] {
      task();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }

  // A forward of a free local port to `devicePort` of `selector`; 0 when
  // it cannot listen.
  uint16_t Forward(const std::string& selector, uint16_t devicePort) {
    // A probed free port can be taken again before the relay binds it, so up to ten ports are
    // tried.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const uint16_t port = testing::FreeLoopbackPort();
      bool added = false;
      OnLoop([&] {
        Error error;
        added = relay_->AddForward(ForwardRoute{selector, port, devicePort}, error);
      });
      if (added) return port;
    }
    return 0;
  }

  void Attach(const std::string& serial) {
    // Counting first lets a re-attach wait for one more event: a second attach of FARM-0001 waits
    // for a count of 2.
    const size_t before = recorder_.Count("attached " + serial);
    ASSERT_NE(simulator_.AttachDevice(serial), 0);
    ASSERT_TRUE(recorder_.Saw("attached " + serial, before + 1));
  }

  // Copies the stats on the loop thread; a default ForwardStats comes back when no forward has
  // this port.
  ForwardStats Stats(uint16_t port) {
    ForwardStats stats;
    OnLoop([&] {
      relay_->ForEachForward([&](const Relay::ForwardView& view) {
        if (view.route.localPort == port) stats = view.stats;
      });
    });
    return stats;
  }

  sim::UsbmuxdSimulator simulator_;
  Mutex listenerLock_;
  Mutex devicesLock_;
  // Members are built in declaration order: the locks before the registry and listener that take
  // them, the registry before the listener.
  DeviceRegistry devices_{devicesLock_};
  DeviceListener listener_{listenerLock_, devices_, NetworkDevicesToo()};
  EventLoop loop_;
  Recorder recorder_;
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
};

TEST_F(RelayTest, EachForwardReachesItsOwnDeviceAndEveryClientAtOnce) {
  const std::vector<std::string> serials = {"FARM-0001", "FARM-0002", "FARM-0003"};
  std::vector<uint16_t> serialPorts, echoPorts;
  for (const std::string& serial : serials) {
    Attach(serial);
    serialPorts.push_back(Forward(serial, kSerial));
    echoPorts.push_back(Forward(serial, kEcho));
  }
  for (size_t i = 0; i < serials.size(); ++i) {
    TestClient client;
    ASSERT_TRUE(client.Connect(serialPorts[i]));
    // The Serial service sends the device's serial and a newline, then ends.
    EXPECT_EQ(client.Receive(serials[i].size() + 1), serials[i] + "\n");
    EXPECT_TRUE(client.WaitForEnd());
  }
  // Twenty clients of each echo forward held open together.
  constexpr int kEach = 20;
  // Three echo forwards times twenty gives sixty connections open at once before any round trip.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (uint16_t port : echoPorts) {
    for (int i = 0; i < kEach; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->Connect(port));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->RoundTrip("hello " + std::to_string(i))) << i;
  }
  // Only the twenty clients of the first forward count here.
  EXPECT_EQ(Stats(echoPorts[0]).clientsNow, static_cast<uint64_t>(kEach));
  clients.clear();
  EXPECT_TRUE(WaitUntil([&] { return Stats(echoPorts[0]).clientsNow == 0; }));
  const ForwardStats stats = Stats(echoPorts[1]);
  // Echo returns every byte, so both directions carry equal counts.
  EXPECT_EQ(stats.connections, static_cast<uint64_t>(kEach));
  EXPECT_EQ(stats.bytesToDevice, stats.bytesToClient);
  EXPECT_GT(stats.bytesToDevice, 0u);
}

// Bytes both ways at once, larger than any socket buffer, come through
// whole and in order: the leftovers of short sends are kept and sent.
TEST_F(RelayTest, LargeTransfersArriveWholeBothWays) {
  Attach("FARM-0001");
  const uint16_t echo = Forward("FARM-0001", kEcho);
  const uint16_t source = Forward("FARM-0001", kSource);
  TestClient downloader;
  // A 4096-byte receive window forces the relay into short sends.
  ASSERT_TRUE(downloader.Connect(source, 4096));  // a small window: short sends
  std::string expected(8 * 1024 * 1024, '\0');
  // A varying pattern makes lost, doubled or reordered bytes show up in the comparison.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i * 131 + i / 7);
  TestClient echoing;
  ASSERT_TRUE(echoing.Connect(echo));
  // Sending on its own thread while this one reads; sending 8 MiB without reading would fill both
  // directions' buffers and stall.
  std::thread sender([&] { EXPECT_TRUE(echoing.Send(expected)); });
  const std::string back = echoing.Receive(expected.size(), std::chrono::seconds(60));
  sender.join();
  EXPECT_TRUE(back == expected) << back.size() << " of " << expected.size();
  // Asking for one byte more than the source sends makes the receive end only at the connection's
  // end.
  const std::string downloaded = downloader.Receive(kSourceBytes + 1, std::chrono::seconds(60));
  EXPECT_EQ(downloaded.size(), kSourceBytes) << "the device's end ends the download";
}

TEST_F(RelayTest, DetachEndsOnlyThatDevicesTunnelsAndKeepsListening) {
  Attach("FARM-0001");
  Attach("FARM-0002");
  const uint16_t first = Forward("FARM-0001", kEcho);
  const uint16_t second = Forward("FARM-0002", kEcho);
  TestClient gone, kept;
  ASSERT_TRUE(gone.Connect(first));
  ASSERT_TRUE(kept.Connect(second));
  ASSERT_TRUE(gone.RoundTrip("a"));
  ASSERT_TRUE(kept.RoundTrip("b"));
  // Id 1 is FARM-0001 here, as the detached event checked next confirms.
  ASSERT_TRUE(simulator_.DetachDevice(1));
  EXPECT_TRUE(recorder_.Saw("detached FARM-0001"));
  EXPECT_TRUE(gone.WaitForEnd());
  EXPECT_TRUE(kept.RoundTrip("still here"));
  // The forward still listens, refusing clients until the device is back.
  TestClient refused;
  ASSERT_TRUE(refused.Connect(first));
  EXPECT_TRUE(refused.WaitForEnd());
  EXPECT_TRUE(recorder_.Saw("refused device FARM-0001 not attached"));
  // Failures are counted by their reason text.
  EXPECT_EQ(Stats(first).failures["device FARM-0001 not attached"], 1u);
  Attach("FARM-0001");
  TestClient back;
  ASSERT_TRUE(back.Connect(first));
  EXPECT_TRUE(back.RoundTrip("back"));
}

TEST_F(RelayTest, ADeviceGainingOrLosingAConnectionIsToldAsAChange) {
  Attach("FARM-0001");
  // The same serial attached again, over the network, reaches the relay as a change rather than a
  // new attach.
  sim::DeviceToAttach network{"FARM-0001"};
  network.type = sim::ConnectionType::Network;
  network.networkAddress = "192.0.2.7";
  const int32_t id = simulator_.AttachDevice(network);
  ASSERT_NE(id, 0);
  EXPECT_TRUE(recorder_.Saw("changed FARM-0001"));
  ASSERT_TRUE(simulator_.DetachDevice(id));
  // Losing the network connection leaves the USB one, so it is a second change and no detach.
  EXPECT_TRUE(recorder_.Saw("changed FARM-0001", 2));
  EXPECT_EQ(recorder_.Count("attached FARM-0001"), 1u);
  EXPECT_EQ(recorder_.Count("detached FARM-0001"), 0u);
}

TEST_F(RelayTest, ClientThatEndsItsSideStillGetsTheAnswer) {
  Attach("FARM-0001");
  const uint16_t port = Forward("FARM-0001", kDelay);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send("question"));
  // The client half-closes after its request; the relay must still carry the delayed answer back.
  shutdown(client.fd(), SHUT_WR);  // a request, then the end of the client's side
  EXPECT_EQ(client.Receive(8), "question");
}

TEST_F(RelayTest, RemovedForwardClosesItsClientsAndPortAndCanComeBack) {
  Attach("FARM-0001");
  const uint16_t port = Forward("FARM-0001", kEcho);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.RoundTrip("x"));
  bool removed = false;
  OnLoop([&] { removed = relay_->RemoveForward(port); });
  EXPECT_TRUE(removed);
  // Removing a forward ends its open clients too.
  EXPECT_TRUE(client.WaitForEnd());
  TestClient late;
  EXPECT_FALSE(late.Connect(port)) << "nothing listens any more";
  OnLoop([&] {
    Error error;
    EXPECT_TRUE(relay_->AddForward(ForwardRoute{"FARM-0001", port, kEcho}, error))
        << error.ToText();
    // The second add of the same port fails while the first is in place.
    EXPECT_FALSE(relay_->AddForward(ForwardRoute{"FARM-0001", port, kEcho}, error));
  });
  TestClient again;
  ASSERT_TRUE(again.Connect(port));
  EXPECT_TRUE(again.RoundTrip("y"));
}

TEST_F(RelayTest, TakenPortIsRefusedNamingTheAddress) {
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  OnLoop([&] {
    Error error;
    EXPECT_FALSE(relay_->AddForward(ForwardRoute{"FARM-0001", held.port(), kEcho}, error));
    // The error carries errno EADDRINUSE and names the address the bind failed on.
    EXPECT_EQ(error.code(), EADDRINUSE);
    EXPECT_EQ(error.what(), "127.0.0.1:" + std::to_string(held.port()));
    EXPECT_FALSE(relay_->HasForward(held.port()));
  });
}

TEST_F(RelayTest, AnAddressGivenTwiceIsBoundOnce) {
  OnLoop([&] {
    Error error;
    const uint16_t port = testing::FreeLoopbackPort();
    ForwardRoute route{"FARM-0001", port, kEcho, {ListenAddress{}, ListenAddress{}}};
    EXPECT_TRUE(relay_->AddForward(route, error)) << error.ToText();
    relay_->ForEachForward([&](const Relay::ForwardView& view) {
      EXPECT_EQ(view.hosts, std::vector<std::string>{"127.0.0.1"});
    });
  });
}

TEST_F(RelayTest, RefusedDevicePortFailsTheClientWithTheDaemonsReason) {
  Attach("FARM-0001");
  // With nothing on device port 9, the daemon refuses the tunnel.
  const uint16_t port = Forward("FARM-0001", 9);  // no service there
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_TRUE(WaitUntil([&] { return Stats(port).failures.size() == 1; }));
  // `connections` counts only tunnels that opened, so a refused one leaves it at zero.
  EXPECT_EQ(Stats(port).connections, 0u);
}

TEST_F(RelayTest, ADeviceSlowToAnswerHoldsUpNoOtherDevicesClients) {
  // The old relay is shut down before its replacement, built with other options, is made and
  // started on the loop thread.
  OnLoop([this] { relay_->Shutdown(); });
  RelayOptions options;
  options.answerTime = std::chrono::seconds(60);  // far beyond a client's patience
  OnLoop([&] {
    relay_ = std::make_unique<Relay>(loop_, devices_, options, recorder_);
    relay_->Start();
  });
  const int32_t slow = simulator_.AttachDevice("FARM-0001");
  ASSERT_NE(slow, 0);
  ASSERT_TRUE(recorder_.Saw("attached FARM-0001"));
  Attach("FARM-0002");
  simulator_.policy().SetConnectUnanswered(slow, true);
  const uint16_t slowPort = Forward("FARM-0001", kEcho);
  const uint16_t port = Forward("FARM-0002", kEcho);
  // As many clients of the slow device as there are openers.
  std::vector<TestClient> waiting(options.openers);
  for (TestClient& client : waiting) ASSERT_TRUE(client.Connect(slowPort));
  // Only after this does the other device's client connect, and its round trip must still succeed.
  ASSERT_TRUE(WaitUntil([&] { return simulator_.ReceivedCount("Connect") >= 2; }));
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_TRUE(client.RoundTrip("x"));
}

TEST_F(RelayTest, ConnectionLimitRefusesTheClientsBeyondIt) {
  OnLoop([this] { relay_->Shutdown(); });
  RelayOptions options;
  // With a limit of 2, the third client is accepted by the kernel and then closed by the relay.
  options.maxConnections = 2;
  OnLoop([&] {
    relay_ = std::make_unique<Relay>(loop_, devices_, options, recorder_);
    relay_->Start();
  });
  Attach("FARM-0001");
  const uint16_t port = Forward("FARM-0001", kEcho);
  TestClient a, b, c;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(a.RoundTrip("a"));
  ASSERT_TRUE(b.RoundTrip("b"));
  ASSERT_TRUE(c.Connect(port));
  EXPECT_TRUE(c.WaitForEnd());
  EXPECT_TRUE(recorder_.Saw("refused too many connections (at most 2 at once)"));
}

// A device that sends its last bytes and closes while its client reads
// none of them: epoll reports the device's hang-up whatever its watch asks
// for, yet the loop must sleep until the client reads; then every byte
// arrives and the connection ends.
TEST(RelayConnectionTest, DeviceEndWhileTheClientIsBehindLeavesTheLoopAsleep) {
  const auto pair = [](UniqueFd& mine, UniqueFd& peer) {
    int fds[2];
    // Nonblocking stream pairs: one end for the relay, the peer for the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    mine.reset(fds[0]);
    peer.reset(fds[1]);
  };
  UniqueFd client, clientPeer, device, devicePeer;
  pair(client, clientPeer);
  pair(device, devicePeer);
  const int small = 4096;
  // A 4096-byte send buffer on the relay's client socket.
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string last(64 * 1024, '\0');
  for (size_t i = 0; i < last.size(); ++i) last[i] = static_cast<char>(i * 7 + i / 251);
  // The device's last bytes are written and its end closed before the connection starts, so the
  // hang-up is pending from the first wait.
  ASSERT_EQ(send(devicePeer.get(), last.data(), last.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(last.size()));
  devicePeer.reset();

  testing::PlatformWatch& watch = testing::PlatformWatch::Get();
  EventLoop loop;
  std::vector<char> buffer(256 * 1024);
  ForwardStats stats;
  std::atomic<bool> ended{false};
  std::unique_ptr<RelayConnection> connection;
  std::thread thread([&] { loop.Run(); });
  const auto onLoop = [&](const std::function<void()>& task) {
    std::atomic<bool> done{false};
    loop.Post([&] {
      task();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  };
  pid_t loopThread = 0;
  onLoop([&] {
    loopThread = gettid();
    // The end callback only sets a flag that the test thread waits on.
    connection = std::make_unique<RelayConnection>(
        loop, buffer.data(), buffer.size(), 1, std::move(client), 20000, stats,
        [&](uint64_t, const RelayConnectionReport&) { ended = true; });
    connection->Start(std::move(device), "FARM-0001");
  });
  uint64_t moved = 0;
  // The stats are written on the loop thread, so they are read there too.
  ASSERT_TRUE(WaitUntil([&] {
    onLoop([&] { moved = stats.bytesToClient; });
    return moved == last.size();
  }));
  // Two posted tasks cost a few rounds; a loop called for the hang-up
  // round after round would make thousands meanwhile.
  const int before = watch.WaitsBegun(loopThread);
  onLoop([] {});
  onLoop([] {});
  EXPECT_LT(watch.WaitsBegun(loopThread) - before, 20);

  std::string received;
  EXPECT_TRUE(WaitUntil([&] {
    char chunk[16384];
    // MSG_DONTWAIT returns -1 while nothing is queued, so polling goes on; 0 is the end passed on
    // from the device.
    const ssize_t count = recv(clientPeer.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) received.append(chunk, static_cast<size_t>(count));
    return count == 0;
  })) << "the device's end reaches the client";
  EXPECT_TRUE(received == last) << received.size() << " of " << last.size();
  // Closing the client's side ends the connection, and the flag set by the end callback is
  // awaited.
  clientPeer.reset();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  // The connection is freed on the loop thread before the loop quits.
  onLoop([&] { connection.reset(); });
  loop.Quit();
  thread.join();
}

}  // namespace
}  // namespace muxbridge
