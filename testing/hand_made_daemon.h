#ifndef MUXBRIDGE_TESTING_HAND_MADE_DAEMON_H_
#define MUXBRIDGE_TESTING_HAND_MADE_DAEMON_H_

#include <vector>

namespace muxbridge::testing {

// A listening socket at the daemon's path that misbehaves in ways the
// simulator does not: the test accepts (or never accepts) by hand. The path
// must be free (no simulator serving). Closes everything when destroyed.
class HandMadeDaemon {
 public:
  explicit HandMadeDaemon(int backlog);
  ~HandMadeDaemon();
  HandMadeDaemon(const HandMadeDaemon&) = delete;
  HandMadeDaemon& operator=(const HandMadeDaemon&) = delete;

  // False when the socket could not be set up.
  bool ok() const { return listenFd_ >= 0; }
  int fd() const { return listenFd_; }

  // Connects clients that are never accepted until the backlog is full:
  // the daemon then looks hung to every new client.
  void FillBacklog();

 private:
  int listenFd_ = -1;
  std::vector<int> queued_;
};

// Leaves a socket file at the daemon's path that nothing listens on, as a
// daemon that died leaves it: connections are refused. The path must be
// free. False when it could not be made.
bool LeaveStaleDaemonSocket();

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_HAND_MADE_DAEMON_H_
