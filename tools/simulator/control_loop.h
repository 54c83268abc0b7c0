// Serves the live-control language (control_commands.h) on one thread: lines
// from an input descriptor (standard input) answered through a callback,
// and lines from clients of an optional control socket answered on their
// own connection. End of the input is not a quit: the loop keeps serving
// the socket until Stop(). A "quit" makes quitFd() readable. Replies to a
// control client never block the loop: one that lets too many go unread
// is dropped.
//
// Start and Stop are called by the owner's thread; the commands run on the
// loop's thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_LOOP_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_LOOP_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket_file.h"
#include "platform/wake_event.h"
#include "simulator/accept_pacer.h"
#include "simulator/control_commands.h"

namespace muxbridge::sim {

class ControlLoop {
 public:
  using AnswerFunction = std::function<void(const std::string& reply)>;

  // `commands` must outlive the loop.
  explicit ControlLoop(ControlCommands& commands) : commands_(commands) {}
  // Stop().
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // Starts the loop on `inputFd` (-1: none; not closed by the loop), whose
  // replies go to `answerInput`, and on a control socket at `socketPath`
  // (empty: none), bound safely as the daemon socket is, and open to this
  // user only. False with a one-line reason in `error`.
  bool Start(int inputFd, AnswerFunction answerInput, const std::string& socketPath,
             std::string& error);
  // Ends the loop, closes every control client and removes the socket file.
  void Stop();
  // Readable once a "quit" was received.
  int quitFd() const { return quit_.fd(); }

 private:
  struct Stream {
    int fd = -1;
    UniqueFd owned;           // a control client's; standard input is not ours
    std::string pending;      // bytes received after the last line end
    bool discarding = false;  // inside a line too long to carry out
    // Control clients only: replies not yet written, and whether the
    // client has ended its side.
    std::string output;
    bool inputEnded = false;
  };
  static void* RunLoop(void* loop);
  void Run();
  // Takes a waiting control client.
  void AcceptClient(AcceptPacer& pacer, std::vector<Stream>& clients);
  // Reads and answers what a control client sent and writes what it takes
  // of the replies; false when it is to be dropped.
  bool ServeClient(Stream& client, short revents);
  // Reads what is there and carries out each complete line; false at end of
  // stream or error.
  bool ReadLines(Stream& stream, const AnswerFunction& answer);
  // Splits `size` received bytes into lines and carries out each one ended.
  void TakeBytes(Stream& stream, const char* data, size_t size, const AnswerFunction& answer);
  void ExecuteLine(std::string line, const AnswerFunction& answer);

  ControlCommands& commands_;
  AnswerFunction answerInput_;
  UnixSocketFile socket_;
  int inputFd_ = -1;
  StopFlag stop_;  // ends the loop
  WakeEvent quit_;
  NamedThread thread_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CONTROL_LOOP_H_
