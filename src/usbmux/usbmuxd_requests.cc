/*
 * Builds the daemon requests that are forwarded and runs blocking request/reply conversations on a
 * daemon connection. Each request starts from MakeListDevicesRequest's dict with MessageType
 * replaced, and pair-record requests add a PairRecordID. Exchange chains SendRequest and ReadReply
 * under one tag, stop flag and deadline. AskDeviceRecords keeps the raw ListDevices reply beside
 * the devices parsed from it. ConnectIfListed checks a device number against that list before it
 * sends "Connect" on the same descriptor.
 */
#include "usbmux/usbmuxd_requests.h"

#include <utility>

#include "platform/socket.h"
#include "usbmux/usbmuxd_client.h"

namespace muxbridge {
namespace {

// A request named `messageType` with the fields every request of the
// library carries: those of a "ListDevices" with another type.
std::unique_ptr<PlistDict> MakeRequest(const char* messageType) {
  std::unique_ptr<PlistDict> request = MakeListDevicesRequest();
  // Overwrites the ListDevices type, so MakeRequest("ReadBUID") yields that same dict with
  // MessageType "ReadBUID".
  request->SetString("MessageType", messageType);
  return request;
}

// Pair-record requests differ only by their type and the PairRecordID string taken from `id`.
std::unique_ptr<PlistDict> MakeRecordRequest(const char* messageType, const std::string& id) {
  std::unique_ptr<PlistDict> request = MakeRequest(messageType);
  request->SetString("PairRecordID", id.c_str());
  return request;
}

}  // namespace

std::unique_ptr<PlistDict> MakeReadBuidRequest() { return MakeRequest("ReadBUID"); }

std::unique_ptr<PlistDict> MakeReadPairRecordRequest(const std::string& recordId) {
  return MakeRecordRequest("ReadPairRecord", recordId);
}

std::unique_ptr<PlistDict> MakeDeletePairRecordRequest(const std::string& recordId) {
  return MakeRecordRequest("DeletePairRecord", recordId);
}

std::unique_ptr<PlistDict> MakeSavePairRecordRequest(const std::string& recordId,
                                                     std::vector<unsigned char> record,
                                                     std::optional<int32_t> deviceId) {
  std::unique_ptr<PlistDict> request = MakeRecordRequest("SavePairRecord", recordId);
  request->SetData("PairRecordData", std::move(record));
  // Without a number, no DeviceID key is written at all, rather than a zero.
  if (deviceId) request->SetInteger("DeviceID", *deviceId);
  return request;
}

bool Exchange(int fd, std::unique_ptr<PlistDict> request, uint32_t tag, const StopFlag& stop,
              PlistDict& reply, std::string& error, Deadline deadline) {
  // Short-circuits: when the send fails, no reply is read and `error` holds the send's reason.
  return SendRequest(fd, std::move(request), tag, stop, error, deadline) &&
         ReadReply(fd, tag, stop, reply, error, deadline);
}

std::optional<int32_t> ResultCode(const PlistDict& reply) {
  std::string messageType;
  int32_t code = 0;
  // A reply counts only when all three hold: a MessageType, equal to "Result", and an integer
  // Number. A device-list reply gives nothing.
  if (!reply.GetString("MessageType", messageType) || messageType != "Result" ||
      !reply.GetInteger("Number", code)) {
    return std::nullopt;
  }
  return code;
}

bool AskDeviceRecords(int fd, uint32_t tag, const StopFlag& stop, DeviceRecords& records,
                      std::string& error, Deadline deadline) {
  if (!Exchange(fd, MakeListDevicesRequest(), tag, stop, records.reply, error, deadline)) {
    return false;
  }
  // A list reply and a refusal share the reply slot: no DeviceList means the daemon answered with
  // something else, read as a result code.
  const PlistArray* list = records.reply.GetArray("DeviceList");
  if (list == nullptr) {
    const std::optional<int32_t> code = ResultCode(records.reply);
    // A nonzero code becomes its text; a zero code, or no code at all, is reported as "Bad message
    // format".
    error = code && *code != 0 ? ResultCodeText(*code) : "Bad message format";
    return false;
  }
  for (const auto& item : list->items) {
    UsbmuxdDevice device;
    // Non-dict entries, and entries ParseAttachedDevice rejects, are skipped; the call still
    // succeeds, possibly with no devices.
    if (item->GetType() != PlistType::Dict) continue;
    const auto& record = static_cast<const PlistDict&>(*item);
    if (ParseAttachedDevice(record, ProductIdRule::OptionalForNetwork, device)) {
      // The pointer refers into records.reply, so it is valid only while that reply is neither
      // destroyed nor moved.
      records.devices.emplace_back(std::move(device), &record);
    }
  }
  return true;
}

ListedConnect ConnectIfListed(int fd, uint32_t tag, int32_t deviceId, uint16_t devicePort,
                              const std::function<bool(const std::string& serial)>& admit,
                              const StopFlag& stop, Deadline deadline) {
  ListedConnect result;
  DeviceRecords records;
  if (!AskDeviceRecords(fd, tag, stop, records, result.error, deadline)) return result;
  for (const auto& [device, record] : records.devices) {
    // Every entry is checked; if several admitted entries carry the number, the last one's serial
    // is kept.
    if (device.deviceId == deviceId && admit(device.serial)) result.serial = device.serial;
  }
  // An admitted device whose serial is empty also ends here as Unlisted.
  if (result.serial.empty()) {
    result.outcome = ListedConnect::Outcome::Unlisted;
    return result;
  }
  PlistDict reply;
  if (!Exchange(fd, MakeConnectRequest(deviceId, devicePort), tag, stop, reply, result.error,
                deadline)) {
    // The outcome stays Failed, with `error` from the exchange.
    return result;
  }
  const std::optional<int32_t> code = ResultCode(reply);
  if (!code) {
    result.error = "Bad message format";
    return result;
  }
  // The code is kept for both Connected (0) and Refused.
  result.code = *code;
  if (*code != 0) {
    result.outcome = ListedConnect::Outcome::Refused;
    return result;
  }
  // Best effort: a failure only costs speed.
  SocketSetSendBufferSize(fd, kTunnelSendBuffer);
  result.outcome = ListedConnect::Outcome::Connected;
  return result;
}

}  // namespace muxbridge
