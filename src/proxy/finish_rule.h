// How the other direction of a forwarded connection finishes once the
// first has ended: the one rule of a forward's connection and of a
// share's tunnel. A pure function of the directions' state, called on the
// thread of the direction that ended.
#ifndef MUXBRIDGE_PROXY_FINISH_RULE_H_
#define MUXBRIDGE_PROXY_FINISH_RULE_H_

#include <chrono>

#include "proxy/forwarder.h"
#include "proxy/proxy_options.h"

namespace muxbridge {

struct FinishRule {
  Finish how = Finish::Stop;
  std::chrono::milliseconds within{0};  // for Deliver and Drain
  // The client ended its side and still awaits the device's answer: the
  // connection is not served yet.
  bool awaitsAnswer = false;
};

// `ended` is the direction that ended first, one of `toDevice` (the
// client's bytes) and `toClient` (the device's); `clientEnd` says what a
// client's end of its side means.
//
//   | the first ended because     | the other                              |
//   | the device ended its stream | stops                                  |
//   | the client ended its side   | drains for 1 s; delivers until the     |
//   |                             | device ends or 10 s when it awaits the |
//   |                             | answer (ClientEnd::AwaitsAnswer)       |
//   | a send failed               | delivers what the gone peer sent, 1 s  |
//   | a stop                      | stops                                  |
FinishRule FinishOther(const Forwarder& toDevice, const Forwarder& toClient, const Forwarder& ended,
                       ClientEnd clientEnd);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_FINISH_RULE_H_
