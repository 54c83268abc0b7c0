#include "proxy/finish_rule.h"

namespace muxbridge {
namespace {

// How long a direction may go on handing over what a peer that went away
// (or ended its side) sent before, and how long a client that awaits the
// answer after ending its side may wait for it. Both only matter for a
// peer that stops reading.
constexpr auto kFinishTime = std::chrono::milliseconds(1000);
constexpr auto kAnswerTime = std::chrono::milliseconds(10000);

}  // namespace

FinishRule FinishOther(const Forwarder& toDevice, const Forwarder& toClient, const Forwarder& ended,
                       ClientEnd clientEnd) {
  switch (ended.end()) {
    case ForwardEnd::SourceEnded:
      if (&ended == &toClient) return {};  // the device ended: so does the connection
      // The device has not answered the client's last bytes yet, or the
      // client sent none (it only reads, as a download does). A client
      // that had its answer before it ended is done: a tunnel kept for it
      // would only hold threads and descriptors.
      if (clientEnd == ClientEnd::AwaitsAnswer &&
          (toDevice.bytesMoved() == 0 || toDevice.lastMove() > toClient.lastMove())) {
        return {Finish::Deliver, kAnswerTime, true};
      }
      // It still gets what the device had already sent, but nothing more
      // is waited for.
      return {Finish::Drain, kFinishTime, false};
    case ForwardEnd::DestinationFailed:
      // The other direction reads from the peer that went away: what it
      // sent before it went is still queued.
      return {Finish::Deliver, kFinishTime, false};
    case ForwardEnd::Running:
    case ForwardEnd::Stopped:
      break;
  }
  return {};
}

}  // namespace muxbridge
