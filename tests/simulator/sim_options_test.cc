// The muxbridge-sim command line and its help, without running it.
#include "simulator/sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/control_commands.h"

namespace muxbridge::sim {
namespace {

ParseOutcome Parse(std::vector<const char*> arguments, Options& options, std::string& error) {
  arguments.insert(arguments.begin(), "muxbridge-sim");
  return ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(DeviceTextTest, ProductIdsAreDecimalOrHexWithinSixteenBits) {
  const struct {
    const char* text;
    const char* serial;  // null: refused
    int32_t productId;
  } cases[] = {
      {"X", "X", kDefaultProductId},
      {"X:4779", "X", 4779},
      {"AAA-1:0x12a8", "AAA-1", 4776},
      {"A:B:0XFFFF", "A:B", 65535},
      {"X:0", "X", 0},
      {"X:65535", "X", 65535},
      {"X:abc", nullptr, 0},
      {"Y:99999", nullptr, 0},
      {"Z:0x10000", nullptr, 0},
      {"X:", nullptr, 0},
      {"X:0x", nullptr, 0},
      {"X:-1", nullptr, 0},
      {"X:+5", nullptr, 0},
      {":5", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string serial;
    int32_t productId = kDefaultProductId;
    std::string error;
    EXPECT_EQ(ParseDeviceText(c.text, serial, productId, error), c.serial != nullptr) << error;
    if (c.serial == nullptr) continue;
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(productId, c.productId);
  }
}

TEST(SimOptionsTest, DevicesTakeTheControlLanguagesRulesAndBadOnesAreNamed) {
  Options options;
  std::string error;
  ASSERT_EQ(Parse({"--device", "AAA-1:0x12a8", "--device", "B"}, options, error),
            ParseOutcome::Run);
  ASSERT_EQ(options.devices.size(), 2u);
  EXPECT_EQ(options.devices[0].serial, "AAA-1");
  EXPECT_EQ(options.devices[0].productId, 4776);
  EXPECT_EQ(options.devices[1].productId, kDefaultProductId);

  EXPECT_EQ(Parse({"--device", "Y:99999"}, options, error), ParseOutcome::Bad);
  EXPECT_EQ(error,
            "bad value for --device: Y:99999 (product id \"99999\" is not 0-65535 in decimal "
            "or 0x hexadecimal)");
}

TEST(SimOptionsTest, HelpListsEveryControlCommand) {
  const std::string help = UsageText();
  for (const char* command : {"attach", "detach", "restart", "list", "quit", "help"}) {
    EXPECT_NE(help.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
  EXPECT_EQ(ControlCommandList().size(), 6u);
  EXPECT_NE(help.find("A blank line is ignored"), std::string::npos);
}

}  // namespace
}  // namespace muxbridge::sim
