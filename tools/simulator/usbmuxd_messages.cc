#include "simulator/usbmuxd_messages.h"

#include "plist/xml_plist_writer.h"

namespace muxbridge::sim {

namespace {

std::vector<unsigned char> Frame(const unsigned char* body, size_t size,
                                 const FrameOptions& options) {
  UsbmuxdPacket header;
  header.length = options.length ? *options.length
                                 : static_cast<uint32_t>(kUsbmuxdHeaderSize + size);
  header.version = options.version;
  header.message = options.message;
  header.tag = options.tag;
  std::vector<unsigned char> packet(kUsbmuxdHeaderSize + size);
  header.Encode(packet.data());
  if (size > 0) std::copy(body, body + size, packet.begin() + kUsbmuxdHeaderSize);
  return packet;
}

}  // namespace

std::vector<unsigned char> FramePacket(const PlistDict& body, const FrameOptions& options) {
  std::vector<unsigned char> text;
  WriteXmlPlist(body, text);
  return Frame(text.data(), text.size(), options);
}

std::vector<unsigned char> FrameBytes(const std::string& body, const FrameOptions& options) {
  return Frame(reinterpret_cast<const unsigned char*>(body.data()), body.size(), options);
}

std::unique_ptr<PlistDict> MakeAttachedEvent(int32_t deviceId, const std::string& serial,
                                             int32_t productId) {
  auto event = std::make_unique<PlistDict>();
  event->SetString("MessageType", "Attached");
  event->SetInteger("DeviceID", deviceId);
  PlistDict* properties = event->SetDict("Properties");
  properties->SetInteger("ConnectionSpeed", 480000000);
  properties->SetString("ConnectionType", "USB");
  properties->SetInteger("DeviceID", deviceId);
  // Bus and port numbers packed the way the daemon reports them; any stable
  // value per device will do.
  properties->SetInteger("LocationID", 0x14100000 + deviceId);
  properties->SetInteger("ProductID", productId);
  properties->SetString("SerialNumber", serial.c_str());
  return event;
}

std::unique_ptr<PlistDict> MakeDetachedEvent(int32_t deviceId) {
  auto event = std::make_unique<PlistDict>();
  event->SetString("MessageType", "Detached");
  event->SetInteger("DeviceID", deviceId);
  return event;
}

std::unique_ptr<PlistDict> MakeResultMessage(int32_t number) {
  auto result = std::make_unique<PlistDict>();
  result->SetString("MessageType", "Result");
  result->SetInteger("Number", number);
  return result;
}

}  // namespace muxbridge::sim
