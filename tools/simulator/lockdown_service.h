// A simulated device's lockdown service: requests and answers framed as
// usbmux/lockdown_frame.h says, the answers drawn from the device's
// profile (device_profile.h). It tells only what a device tells a host it
// has not paired with, without a session:
//   "QueryType"          -> "Request" "QueryType", "Type" "lockdown"
//   "GetValue" "Key" K   -> "Request" "GetValue", "Key" K, "Value" the
//                           string; for a key refused or unknown (or any
//                           "Domain") "Error" "MissingValue" instead
//   "GetValue" no key    -> "Value" a dict of every value it tells
//   anything else        -> "Request" as asked, "Error" "InvalidRequest"
// Functions: callable from any thread; ServeLockdown runs on the calling
// thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_LOCKDOWN_SERVICE_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_LOCKDOWN_SERVICE_H_

#include <cstdint>

#include "platform/stop_flag.h"
#include "plist/plist_dict.h"
#include "simulator/device_profile.h"

namespace muxbridge::sim {

// Fills `answer` with the answer to `request`. Its strings are XML text
// already (plist/xml_text.h's XmlText): it is meant for SendLockdownMessage.
void AnswerLockdown(const PlistDict& request, const DeviceProfile& profile, PlistDict& answer);

// Answers each request on `fd` (owned by the caller) until the client
// ends its side, the stream breaks or `stop` is set; a silent profile's
// service reads and never answers. `requests` counts those read. True
// when the client ended its side between requests.
bool ServeLockdown(int fd, const DeviceProfile& profile, const StopFlag& stop, uint64_t& requests);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_LOCKDOWN_SERVICE_H_
