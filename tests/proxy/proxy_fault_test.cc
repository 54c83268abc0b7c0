// Socket calls that fail after a readiness report: passing conditions must
// not end a forwarded connection, real errors must.
#include <cerrno>
#include <string>

#include "proxy/proxy_fixture.h"
#include "proxy/socket_faults.h"

namespace muxbridge::testing {
namespace {

class ProxyFaultTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    AttachDevice("serial-1");
    port_ = StartProxy(kEchoPort);
    ConnectForwarded(client_, port_);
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
TEST_F(ProxyFaultTest, SendErrorEndsTheConnection) { ExpectEnds(SocketCall::Send, EPIPE); }

}  // namespace
}  // namespace muxbridge::testing
