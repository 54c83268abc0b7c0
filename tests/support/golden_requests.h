// The requests the library sends, byte for byte as the daemon receives
// them: the one copy every test compares against.
#ifndef MUXBRIDGE_TESTS_SUPPORT_GOLDEN_REQUESTS_H_
#define MUXBRIDGE_TESTS_SUPPORT_GOLDEN_REQUESTS_H_

#include <cstdint>
#include <string>

namespace muxbridge::testing {

// The header (164 bytes) and footer every written document has.
inline const std::string kPlistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
inline const std::string kPlistFooter = "</plist>\n";

// The body of "Listen" (404 bytes).
inline std::string ListenRequestBody() {
  return kPlistHeader +
         "<dict>\n"
         "\t<key>BundleID</key>\n\t<string>com.Vaskerholm.Brontel</string>\n"
         "\t<key>ClientVersionString</key>\n\t<string>Awesome</string>\n"
         "\t<key>MessageType</key>\n\t<string>Listen</string>\n"
         "\t<key>ProgName</key>\n\t<string>Brontel</string>\n"
         "</dict>\n" +
         kPlistFooter;
}

// The body of "ListDevices", which a proxy sends before "Connect" when its
// device table cannot vouch for a number.
inline std::string ListDevicesRequestBody() {
  return kPlistHeader +
         "<dict>\n"
         "\t<key>BundleID</key>\n\t<string>com.Vaskerholm.Brontel</string>\n"
         "\t<key>ClientVersionString</key>\n\t<string>Awesome</string>\n"
         "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n"
         "\t<key>ProgName</key>\n\t<string>Brontel</string>\n"
         "</dict>\n" +
         kPlistFooter;
}

// The body of "Connect" for `deviceId`, with `portNumber` as it travels
// (the port's two bytes exchanged).
inline std::string ConnectRequestBody(int32_t deviceId, int32_t portNumber) {
  return kPlistHeader +
         "<dict>\n"
         "\t<key>BundleID</key>\n\t<string>com.Vaskerholm.Brontel</string>\n"
         "\t<key>ClientVersionString</key>\n\t<string>Awesome</string>\n"
         "\t<key>DeviceID</key>\n\t<integer>" +
         std::to_string(deviceId) +
         "</integer>\n"
         "\t<key>MessageType</key>\n\t<string>Connect</string>\n"
         "\t<key>PortNumber</key>\n\t<integer>" +
         std::to_string(portNumber) +
         "</integer>\n"
         "\t<key>ProgName</key>\n\t<string>Brontel</string>\n"
         "</dict>\n" +
         kPlistFooter;
}

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTS_SUPPORT_GOLDEN_REQUESTS_H_
