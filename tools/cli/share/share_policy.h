// What a share lets its clients see and do: which devices it shares, and
// what each request a client sends comes to. It decides on the request
// alone; what depends on the daemon's state (is this number a shared
// device's now, is that device attached) the session settles with the
// daemon, asking Shares. A plain value after construction: callable from
// any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_POLICY_H_
#define MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_POLICY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "usbmux/usbmux_packet.h"

namespace muxbridge::cli {

struct ShareRules {
  // Serials as the user named them; either form of a 24-hex-digit one.
  std::vector<std::string> serials;
  bool all = false;  // every device
  // Pair records (a host's private keys: they open a locked device) and
  // the host's id pass, for shared devices only.
  bool allowPairRecords = false;
};

// What one request comes to.
struct Verdict {
  enum class Action {
    Close,        // nothing is answered: the client goes
    Answer,       // `answer` in the request's form; nothing reaches the daemon
    ListDevices,  // the daemon's list, shared devices only
    Listen,       // the daemon's events, shared devices only
    Connect,      // to `deviceId`:`port` once the daemon lists it for a shared device
    ListListeners,
    ReadPairRecord,
    SavePairRecord,    // once the daemon lists the record's device
    DeletePairRecord,  // likewise
    ReadBuid,
  };
  Action action = Action::Close;
  UsbmuxdResult answer = UsbmuxdResult::BadCommand;
  bool binary = false;  // answer in the old binary form
  int32_t deviceId = 0;
  uint16_t port = 0;  // host byte order
  std::string recordId;
  std::vector<unsigned char> record;
  bool withDeviceId = false;  // the client named the record's device
  // Why it is refused, for a line ("Connect to device 7: not shared");
  // it quotes the client's texts as they came, at most 64 bytes of each
  // (the line's writer escapes them). Empty when it goes on.
  std::string refusal;
};

class SharePolicy {
 public:
  explicit SharePolicy(ShareRules rules) : rules_(std::move(rules)) {}

  bool Shares(const std::string& serial) const;
  bool allowPairRecords() const { return rules_.allowPairRecords; }

  // The verdict on a request: `header`, and its body's dict (null when the
  // body could not be read within bounds).
  Verdict Judge(const UsbmuxdPacket& header, const PlistDict* body) const;

 private:
  Verdict JudgePairRecord(const std::string& type, const PlistDict& body) const;

  const ShareRules rules_;
};

// Whether `id` may name a pair record: 1 to 64 letters, digits and dashes.
// Anything else (a path, dots, slashes) is never passed on.
bool IsRecordIdForm(const std::string& id);

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_SHARE_SHARE_POLICY_H_
