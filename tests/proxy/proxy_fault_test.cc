// Socket calls that fail after a readiness report: passing conditions must
// not end a forwarded connection, real errors must. Threads that cannot be
// created fail the one client or proxy they were for, nothing more.
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "proxy/proxy_fixture.h"
#include "proxy/socket_faults.h"
#include "testing/platform_watch.h"

namespace muxbridge::testing {
namespace {

class ProxyFaultTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    AttachDevice("serial-1");
    port_ = StartProxy(kEchoPort);
    ConnectForwarded(client_, port_);
    // A bulk transfer first, so the to-device direction splices from here.
    ASSERT_TRUE(client_.RoundTrip(std::string(64 * 1024, 'b')));
  }

  // Arms the fault, then has the client send: the echo must come back and
  // the connection must go on.
  void ExpectSurvives(SocketCall call, int error) {
    ArmSocketFault(call, port_, error);
    EXPECT_TRUE(client_.RoundTrip("through the fault"));
    EXPECT_EQ(PendingSocketFaults(), 0);
    EXPECT_TRUE(client_.RoundTrip("and after it"));
  }

  // Arms the fault, then has the client send: the connection must end and
  // the proxy must serve the next client.
  void ExpectEnds(SocketCall call, int error) {
    ArmSocketFault(call, port_, error);
    ASSERT_TRUE(client_.Send("doomed"));
    EXPECT_TRUE(client_.WaitForEnd());
    EXPECT_EQ(PendingSocketFaults(), 0);
    TestClient next;
    ConnectForwarded(next, port_);
  }

  uint16_t port_ = 0;
  TestClient client_;
};

TEST_F(ProxyFaultTest, ReceiveWouldBlockWaitsAgain) { ExpectSurvives(SocketCall::Recv, EAGAIN); }
TEST_F(ProxyFaultTest, ReceiveInterruptedWaitsAgain) { ExpectSurvives(SocketCall::Recv, EINTR); }
TEST_F(ProxyFaultTest, SendWouldBlockWaitsAgain) { ExpectSurvives(SocketCall::Send, EAGAIN); }
TEST_F(ProxyFaultTest, SendInterruptedWaitsAgain) { ExpectSurvives(SocketCall::Send, EINTR); }
TEST_F(ProxyFaultTest, ReceiveErrorEndsTheConnection) { ExpectEnds(SocketCall::Recv, ECONNRESET); }
// The to-device direction splices; where that is refused it copies instead.
TEST_F(ProxyFaultTest, RefusedSpliceFallsBackToCopying) {
  ExpectSurvives(SocketCall::Recv, EINVAL);
}

// TCP urgent data stops a splice at its mark for good; the direction must
// step over it, as a plain receive does, and go on.
TEST_F(ProxyFaultTest, UrgentDataFromTheClientIsSteppedOver) {
  ASSERT_TRUE(client_.Send("a"));
  ASSERT_EQ(send(client_.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  ASSERT_TRUE(client_.Send("b"));
  EXPECT_EQ(client_.Receive(2), "ab");
  EXPECT_TRUE(client_.RoundTrip("and after it"));
}
TEST_F(ProxyFaultTest, SendErrorEndsTheConnection) { ExpectEnds(SocketCall::Send, EPIPE); }

using ThreadFaultTest = ProxyTest;

// The to-device thread, then the to-client one after the first has started.
TEST_F(ThreadFaultTest, ForwardingThreadThatCannotStartFailsOnlyThatClient) {
  AttachDevice("serial-1");
  uint16_t port = StartProxy(kEchoPort);
  for (int started : {0, 1}) {
    PlatformWatch::Get().FailThreadStarts("Usbmuxd Proxy Forward", 1, started);
    TestClient failed;
    ASSERT_TRUE(failed.Connect(port));
    EXPECT_TRUE(failed.WaitForEnd()) << started;
    EXPECT_EQ(PlatformWatch::Get().PendingThreadFaults(), 0);
    TestClient next;
    ConnectForwarded(next, port);
  }
  EXPECT_EQ(log_.CountLine("[proxy] Failed to connect to device: Couldn't start forwarding thread"),
            2);
}

TEST_F(ThreadFaultTest, InstanceThreadThatCannotStartRefusesTheProxy) {
  MarkResources();
  uint16_t port = FreeLoopbackPort();
  PlatformWatch::Get().FailThreadStarts("Usbmuxd Proxy Instance", 1);
  EXPECT_FALSE(proxies_.Start(port, kEchoPort, "iOS.Any"));
  EXPECT_EQ(log_.CountLine("[proxy] Startup failed: Couldn't start proxy thread"), 1);
  ResourcesBackToMark();
  EXPECT_TRUE(proxies_.Start(port, kEchoPort, "iOS.Any")) << "nothing left registered";
}

}  // namespace
}  // namespace muxbridge::testing
