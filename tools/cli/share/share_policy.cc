/*
 * Decides, from a client request's header and body alone, what the share does with it. Judge
 * refuses newer versions and binary messages first, closes the client when the body has no message
 * type, and passes the listing, listening and Connect requests on. It hands pair-record requests
 * to JudgePairRecord, which gates them on allowPairRecords, the record id's form and Shares. The
 * builders below make three kinds of Verdict: an answer with a refusal, a close with a refusal,
 * and a pass with none.
 */
#include "cli/share/share_policy.h"

#include <algorithm>
#include <cctype>

#include "usbmux/device_entry.h"

namespace muxbridge::cli {
namespace {

constexpr size_t kMaxRecordIdLength = 64;

Verdict Refuse(UsbmuxdResult answer, std::string refusal, bool binary = false) {
  Verdict verdict;
  verdict.action = Verdict::Action::Answer;
  verdict.answer = answer;
  verdict.binary = binary;
  verdict.refusal = std::move(refusal);
  return verdict;
}

// The action stays at its default, Close, so the client is dropped without an answer.
Verdict Close(std::string refusal) {
  Verdict verdict;
  verdict.refusal = std::move(refusal);
  return verdict;
}

Verdict Pass(Verdict::Action action) {
  Verdict verdict;
  verdict.action = action;
  return verdict;
}

// A client's text as a line quotes it: a message may hold 64 KiB of it,
// a line only its start, cut before a UTF-8 sequence rather than inside.
constexpr size_t kMaxQuotedLength = 64;

std::string Quoted(const std::string& text) {
  if (text.size() <= kMaxQuotedLength) return "\"" + text + "\"";
  size_t cut = kMaxQuotedLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + text.substr(0, cut) + "\"...";
}

}  // namespace

bool IsRecordIdForm(const std::string& id) {
  return !id.empty() && id.size() <= kMaxRecordIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

bool SharePolicy::Shares(const std::string& serial) const {
  return rules_.all ||
         std::any_of(rules_.serials.begin(), rules_.serials.end(),
                     [&](const std::string& shared) { return SerialsMatch(shared, serial); });
}

Verdict SharePolicy::Judge(const UsbmuxdPacket& header, const PlistDict* body) const {
  // Answered in the old binary form, as the daemon answers them; none of
  // it reaches the daemon.
  if (header.version > kUsbmuxdProtocolVersion) {
    // A newer version gets BadVersion; an older one, or a message that is not a plist, gets
    // BadCommand; both are answered in binary form.
    return Refuse(UsbmuxdResult::BadVersion, "version " + std::to_string(header.version), true);
  }
  if (header.version != kUsbmuxdProtocolVersion || header.message != kUsbmuxdMessagePlist) {
    return Refuse(UsbmuxdResult::BadCommand,
                  "binary message " + std::to_string(header.message) + ": not shared", true);
  }
  std::string type;
  if (body == nullptr || !body->GetString("MessageType", type)) {
    // No answer is given here: the client is closed.
    return Close("a request that is no property list with a message type");
  }
  if (type == "ListDevices") return Pass(Verdict::Action::ListDevices);
  if (type == "Listen") return Pass(Verdict::Action::Listen);
  if (type == "ListListeners") return Pass(Verdict::Action::ListListeners);
  if (type == "Connect") {
    int32_t deviceId = 0;
    int32_t port = 0;
    // In the daemon's order: no device number, then no port.
    if (!body->GetInteger("DeviceID", deviceId)) {
      return Refuse(UsbmuxdResult::BadDevice, "Connect without a device number");
    }
    // The port must fit in 16 bits before the cast; SwapPortBytes then reverses its two bytes, so
    // 0x7EF2 becomes 0xF27E.
    if (!body->GetInteger("PortNumber", port) || port < 0 || port > 0xFFFF) {
      return Refuse(UsbmuxdResult::BadCommand, "Connect without a port");
    }
    Verdict verdict = Pass(Verdict::Action::Connect);
    verdict.deviceId = deviceId;
    verdict.port = SwapPortBytes(static_cast<uint16_t>(port));
    return verdict;
  }
  if (type == "ReadPairRecord" || type == "SavePairRecord" || type == "DeletePairRecord") {
    return JudgePairRecord(type, *body);
  }
  if (type == "ReadBUID") {
    if (!rules_.allowPairRecords) return Refuse(UsbmuxdResult::BadCommand, "ReadBUID: not shared");
    return Pass(Verdict::Action::ReadBuid);
  }
  // Any other message type is refused, with the type quoted to at most 64 bytes.
  return Refuse(UsbmuxdResult::BadCommand, Quoted(type) + ": not shared");
}

Verdict SharePolicy::JudgePairRecord(const std::string& type, const PlistDict& body) const {
  std::string id;
  // An empty id fails IsRecordIdForm below, so it is refused as not a shared device.
  body.GetString("PairRecordID", id);
  const std::string what = type + " " + Quoted(id);
  const bool reading = type == "ReadPairRecord";
  // Reading a record of a device that is not shared looks like reading
  // one that does not exist; writing one is refused as a command.
  if (!rules_.allowPairRecords) {
    return Refuse(reading ? UsbmuxdResult::BadDevice : UsbmuxdResult::BadCommand,
                  what + ": pair records are not shared");
  }
  // The form check comes first, so an id with a slash or a dot is never matched against the shared
  // serials.
  if (!IsRecordIdForm(id) || !Shares(id)) {
    return Refuse(UsbmuxdResult::BadDevice, what + ": not a shared device");
  }
  Verdict verdict;
  verdict.recordId = id;
  if (reading) {
    verdict.action = Verdict::Action::ReadPairRecord;
  } else if (type == "DeletePairRecord") {
    verdict.action = Verdict::Action::DeletePairRecord;
  } else {
    if (!body.GetData("PairRecordData", verdict.record)) {
      return Refuse(UsbmuxdResult::InvalidArgument, what + ": no record");
    }
    int32_t deviceId = 0;
    // Only whether DeviceID was present is kept; its value is not used.
    verdict.withDeviceId = body.GetInteger("DeviceID", deviceId);
    verdict.action = Verdict::Action::SavePairRecord;
  }
  return verdict;
}

}  // namespace muxbridge::cli
