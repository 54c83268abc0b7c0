// What users may say of a device: the serials refused wherever a device is
// attached, the settings of its lockdown service as the control line and
// the command line read them, and what that service answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plist/plist_dict.h"
#include "simulator/control_commands.h"
#include "simulator/device_profile.h"
#include "simulator/lockdown_service.h"
#include "simulator/sim_options.h"
#include "simulator/usbmuxd_simulator.h"

namespace muxbridge::sim {
namespace {

// Puts a program name in front, as a real command line has; the pointers point into `arguments`,
// which outlives the call.
ParseOutcome Parse(const std::vector<std::string>& arguments, Options& options,
                   std::string& error) {
  std::vector<const char*> argv = {"muxbridge-sim"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// One reason shared by the control line, AttachDevice and --device; each adds its own prefix
// around it.
std::string Refusal(const std::string& serial) {
  return "serial \"" + serial + "\": holds a control character or is not UTF-8";
}

// The simulator is never started: commands and attach calls act on its device list directly.
class SimSerialRulesTest : public ::testing::Test {
 protected:
  UsbmuxdSimulator simulator_{"/run/serial-rules"};
  ControlCommands commands_{simulator_};
};

TEST_F(SimSerialRulesTest, SerialsThatAreNotCleanTextAreRefusedEverywhere) {
  const struct {
    const char* name;
    std::string serial;
  } cases[] = {
      {"NUL", std::string("A\0B", 3)},
      {"escape", "A\x1b[2J"},
      {"tab", "A\tB"},
      {"line end", "A\nB"},
      {"DEL", "A\x7F"},
      {"C1 control", "A\xC2\x85"},
      {"stray continuation byte", "A\x80"},
      {"byte never in UTF-8", "\xFF"},
      {"overlong slash", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"cut character", "AB\xE2\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string quoted;  // for the control line; no case holds '"' or '\'
    // Bytes are copied unchanged, so the control line sees the raw serial between its quotes.
    for (char byte : c.serial) quoted += byte;
    EXPECT_EQ(commands_.Execute("attach \"" + quoted + "\"").reply, "error: " + Refusal(c.serial));
    std::string error;
    // A refused attach returns device id 0 and leaves the reason in `error`.
    EXPECT_EQ(simulator_.AttachDevice(DeviceToAttach{c.serial}, &error), 0);
    EXPECT_EQ(error, Refusal(c.serial));
    // Attaching under a chosen id, here 7, is refused the same way.
    EXPECT_FALSE(simulator_.AttachDeviceAs(7, c.serial));
    // A NUL would end the C string, so no argv can carry that case to the option parser.
    if (c.serial.find('\0') != std::string::npos) continue;  // no argument holds one
    Options options;
    // The ":4779" after the quote is a valid product id, so the refusal can only come from the
    // serial.
    EXPECT_EQ(Parse({"--device", "\"" + quoted + "\":4779"}, options, error), ParseOutcome::Bad);
    EXPECT_EQ(error, "bad value for --device: \"" + quoted + "\":4779 (" + Refusal(c.serial) + ")");
  }
  // After all twelve cases none of the three paths has added a device.
  EXPECT_TRUE(simulator_.Devices().empty());
  // A test of a client facing a daemon that misbehaves asks for one.
  EXPECT_NE(simulator_.AttachDevice(DeviceToAttach{.serial = "A\x01", .serialAsGiven = true}), 0);
}

TEST_F(SimSerialRulesTest, AnyCleanTextIsASerial) {
  const struct {
    const char* line;
    const char* serial;
  } cases[] = {
      {"attach a&<b>'c", "a&<b>'c"},
      {"attach \"two words\":4779", "two words"},
      {"attach \"say \\\"hi\\\"\"", "say \"hi\""},
      {"attach Ünïcødé-🙂", "Ünïcødé-🙂"},
      {"attach back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    const ControlCommands::Outcome outcome = commands_.Execute(c.line);
    // rfind at position 0 checks only the prefix; the id and product id after it are not fixed
    // here.
    EXPECT_EQ(outcome.reply.rfind("ok attached ", 0), 0u) << c.line << ": " << outcome.reply;
  }
  std::vector<std::string> serials;
  for (const SimulatedDevice& device : simulator_.Devices()) serials.push_back(device.serial);
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.serial);
  // Devices() keeps attach order, and the control line has removed the quotes and their escapes,
  // while a backslash outside quotes stays as written.
  EXPECT_EQ(serials, expected);
  // An unclosed quote is refused, quoted back whole.
  EXPECT_EQ(commands_.Execute("attach \"open").reply, "error: a quote is not closed: \"open");
}

// The settings after `attach SERIAL` and after the serial of --device are
// one language: each case is given both ways.
TEST(SimDeviceSettingsTest, ControlLineAndCommandLineReadTheSameSettings) {
  const struct {
    const char* settings;
    DeviceProfile profile;  // as given: defaults come later
    const char* error;      // null: taken
  } cases[] = {
      {"name=\"Anna's phone\"", {.name = "Anna's phone"}, nullptr},
      {"name=Ünï type=iPad13,1 version=16.4.1 class=iPad",
       {.name = "Ünï",
        .productType = "iPad13,1",
        .productVersion = "16.4.1",
        .deviceClass = "iPad"},
       nullptr},
      {"refuse=DeviceName,ProductType lockdown=silent",
       {.refusedKeys = {"DeviceName", "ProductType"}, .silent = true},
       nullptr},
      {"lockdown=answer name=\"a \\\"b\\\" \\\\ <&>\"", {.name = "a \"b\" \\ <&>"}, nullptr},
      {"name=first name=second", {.name = "second"}, nullptr},
      {"name=", {}, "name= has no value"},
      {"name=\"\"", {}, "name= has no value"},
      {"colour=red",
       {},
       "unknown setting \"colour=red\" (name, type, version, class, refuse, lockdown)"},
      {"lockdown=loud", {}, "lockdown=loud: answer or silent"},
      {"refuse=A,,B", {}, "refuse=A,,B: an empty key"},
      {"name=\"a\x01\"", {}, "name \"a\x01\": holds a control character or is not UTF-8"},
      {"type=\xFF", {}, "type \"\xFF\": holds a control character or is not UTF-8"},
      {"name=\"open", {}, "a quote is not closed: \"open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // A fresh simulator for each case, so an accepted attach always gets id 1 and is the only
    // device.
    UsbmuxdSimulator simulator("/run/settings");
    ControlCommands commands(simulator);
    const std::string reply = commands.Execute(std::string("attach S-1 ") + c.settings).reply;
    Options options;
    std::string error;
    const ParseOutcome outcome =
        Parse({"--device", std::string("S-1 ") + c.settings}, options, error);
    // A refused setting gives the same reason on both paths; only the prefix around it differs.
    if (c.error != nullptr) {
      EXPECT_EQ(reply, std::string("error: ") + c.error);
      EXPECT_EQ(outcome, ParseOutcome::Bad);
      EXPECT_EQ(error,
                "bad value for --device: S-1 " + std::string(c.settings) + " (" + c.error + ")");
      continue;
    }
    EXPECT_EQ(reply, "ok attached 1 S-1 4776 usb");
    ASSERT_EQ(simulator.Devices().size(), 1u);
    // The simulator keeps the profile completed with defaults from the serial, while the parsed
    // options keep it exactly as given, as the case "name=first name=second" shows with the later
    // value winning.
    EXPECT_EQ(simulator.Devices()[0].profile, CompleteProfile(c.profile, "S-1"));
    ASSERT_EQ(outcome, ParseOutcome::Run) << error;
    EXPECT_EQ(options.devices[0].profile, c.profile);
  }
}

TEST(SimDeviceSettingsTest, SettingsFollowTheConnectionWordsAndTheNetworkAddress) {
  UsbmuxdSimulator simulator("/run/settings");
  ControlCommands commands(simulator);
  EXPECT_EQ(commands.Execute("attach N:4779 network 192.0.2.9 name=\"Net one\"").reply,
            "ok attached 1 N 4779 network 192.0.2.9");
  // An address is taken only after "network": after "usb" it is refused even with a setting in
  // between.
  EXPECT_EQ(commands.Execute("attach N usb name=x 192.0.2.9").reply,
            "error: only a network connection has an address");
  // Settings may also come before the connection word.
  EXPECT_EQ(commands.Execute("attach M name=Em usb").reply, "ok attached 2 M 4776 usb");
  ASSERT_EQ(simulator.Devices().size(), 2u);
  EXPECT_EQ(simulator.Devices()[0].profile.name, "Net one");
  EXPECT_EQ(simulator.Devices()[1].profile.name, "Em");

  Options options;
  std::string error;
  // On --network-device the product id follows ':' and the address follows '=', with settings
  // after the address.
  ASSERT_EQ(Parse({"--network-device", "N:4779=fe80::1%2 name=\"Net one\" refuse=DeviceClass"},
                  options, error),
            ParseOutcome::Run)
      << error;
  EXPECT_EQ(options.devices[0].networkAddress, "fe80::1%2");
  EXPECT_EQ(options.devices[0].productId, 4779);
  EXPECT_EQ(options.devices[0].profile,
            (DeviceProfile{.name = "Net one", .refusedKeys = {"DeviceClass"}}));
  // --device takes no connection word: "usb" is read as a setting and refused as unknown.
  EXPECT_EQ(Parse({"--device", "S usb"}, options, error), ParseOutcome::Bad);
  EXPECT_EQ(error,
            "bad value for --device: S usb (unknown setting \"usb\" (name, type, version, class, "
            "refuse, lockdown))");
}

TEST(SimDeviceSettingsTest, DefaultsComeFromTheSerial) {
  const DeviceProfile profile = CompleteProfile({}, "00008030-001A35E22E38802E");
  // The default name is "Device " plus the serial's last four characters, here "802E".
  EXPECT_EQ(profile.name, "Device 802E");
  EXPECT_EQ(profile.productVersion, "17.0");
  EXPECT_EQ(profile.deviceClass, "iPhone");
  // A serial shorter than four characters is used whole.
  EXPECT_EQ(CompleteProfile({}, "ab").name, "Device ab");
  // Counted in characters, not bytes: the last four are "ÄÖÜß", eight bytes, taken whole rather
  // than cut inside a character.
  EXPECT_EQ(CompleteProfile({}, "x-ÄÖÜß").name, "Device ÄÖÜß");
  // The same serial always gets the same type; serials spread over several.
  std::vector<std::string> types;
  // Each of the 64 serials is typed twice to show the choice depends only on the serial; more than
  // four distinct types shows they spread.
  for (int i = 0; i < 64; ++i) {
    const std::string serial = "SERIAL-" + std::to_string(i);
    const std::string type = CompleteProfile({}, serial).productType;
    EXPECT_EQ(type.rfind("iPhone", 0), 0u) << type;
    EXPECT_EQ(CompleteProfile({}, serial).productType, type);
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  }
  EXPECT_GT(types.size(), 4u);
  // Values given stay.
  const DeviceProfile given{
      .name = "N", .productType = "T", .productVersion = "V", .deviceClass = "C"};
  // A profile with every value given comes back unchanged.
  EXPECT_EQ(CompleteProfile(given, "S"), given);
}

// One request and what the answer holds: "" for a key that must be absent.
struct LockdownCase {
  const char* name;
  // Key and string pairs set on the request in order.
  std::vector<std::pair<std::string, std::string>> request;
  // Expected answer entries; an empty string means the key must be absent, so no case can expect
  // an empty value.
  std::vector<std::pair<std::string, std::string>> answer;
};

TEST(SimLockdownAnswerTest, AnswersFromTheProfileWithoutSession) {
  // ProductType is refused, and the name holds XML markup characters to show the answer escapes
  // them.
  const DeviceProfile profile =
      CompleteProfile({.name = "Anna & <Bob>", .refusedKeys = {"ProductType"}}, "S-1");
  const LockdownCase cases[] = {
      {"type", {{"Request", "QueryType"}}, {{"Request", "QueryType"}, {"Type", "lockdown"}}},
      {"name, escaped for the writer",
       {{"Request", "GetValue"}, {"Key", "DeviceName"}},
       {{"Request", "GetValue"}, {"Key", "DeviceName"}, {"Value", "Anna &amp; &lt;Bob&gt;"}}},
      {"version",
       {{"Request", "GetValue"}, {"Key", "ProductVersion"}},
       {{"Key", "ProductVersion"}, {"Value", "17.0"}, {"Error", ""}}},
      {"refused",
       {{"Request", "GetValue"}, {"Key", "ProductType"}},
       {{"Key", "ProductType"}, {"Error", "MissingValue"}, {"Value", ""}}},
      {"unknown",
       {{"Request", "GetValue"}, {"Key", "Nope<&>"}},
       {{"Key", "Nope&lt;&amp;&gt;"}, {"Error", "MissingValue"}, {"Value", ""}}},
      {"another domain",
       {{"Request", "GetValue"}, {"Key", "DeviceName"}, {"Domain", "com.example"}},
       {{"Error", "MissingValue"}, {"Value", ""}}},
      {"another request",
       {{"Request", "StartSession"}},
       {{"Request", "StartSession"}, {"Error", "InvalidRequest"}}},
      {"no request", {{"Key", "DeviceName"}}, {{"Request", ""}, {"Error", "InvalidRequest"}}},
  };
  for (const LockdownCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlistDict request;
    // SetString takes a C string, hence c_str.
    for (const auto& [key, value] : c.request) request.SetString(key, value.c_str());
    PlistDict answer;
    AnswerLockdown(request, profile, answer);
    for (const auto& [key, value] : c.answer) {
      std::string got;
      // Presence must match: a non-empty expected value needs the key, an empty one its absence.
      EXPECT_EQ(answer.Find(key) != nullptr, !value.empty()) << key;
      // The value is compared only when the entry is a string; anything else passes on presence
      // alone.
      if (!value.empty() && answer.GetString(key, got)) {
        EXPECT_EQ(got, value) << key;
      }
    }
  }

  // Without a key: every value told, the refused one left out.
  PlistDict request;
  request.SetString("Request", "GetValue");
  PlistDict answer;
  AnswerLockdown(request, profile, answer);
  // Without a Key, Value is a dictionary of every value the profile gives.
  const PlistDict* values = answer.GetDict("Value");
  ASSERT_NE(values, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, node] : values->entries()) keys.push_back(key);
  // ProductType is left out because it is refused; the other three are expected in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"DeviceClass", "DeviceName", "ProductVersion"}));
}

}  // namespace
}  // namespace muxbridge::sim
