// The muxbridge-sim command line and its help, without running it.
#include "simulator/sim_options.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "simulator/control_commands.h"
#include "simulator/descriptor_limit.h"
#include "simulator/device_profile.h"

namespace muxbridge::sim {
namespace {

ParseOutcome Parse(std::vector<const char*> arguments, Options& options, std::string& error) {
  // The program name goes in as argv[0]. The vector is a copy, so the insert does not touch the
  // caller's list, and data() stays valid through the call.
  arguments.insert(arguments.begin(), "muxbridge-sim");
  return ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(DeviceTextTest, ProductIdsAreDecimalOrHexWithinSixteenBits) {
  const struct {
    const char* text;
    // The product id follows the last colon, so "A:B:0XFFFF" keeps "A:B" as its serial. Either 0x
    // or 0X works, as in 0x12a8 = 4776. Signs, an empty or bare-0x number, values over 65535 and
    // an empty serial are refused.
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
    // Preset to the default, so "X" passes whether the parser leaves it alone or sets it.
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
  // Repeated --device options build up in argument order.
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

TEST(SimOptionsTest, NetworkDevicesAndTcpEndpoints) {
  Options options;
  std::string error;
  // 0x12a9 is 4777. Devices keep argument order across --network-device and --device, and the
  // serial N may appear as both types. Brackets around an IPv6 host are removed, and port 0 is
  // allowed.
  ASSERT_EQ(
      Parse({"--network-device", "N:0x12a9=fe80::1%2", "--network-device", "M", "--device", "N",
             "--listen-tcp", "[::1]:27015", "--listen-tcp", "127.0.0.1:0", "--no-socket"},
            options, error),
      ParseOutcome::Run)
      << error;
  ASSERT_EQ(options.devices.size(), 3u);
  EXPECT_EQ(options.devices[0].serial, "N");
  EXPECT_EQ(options.devices[0].productId, 4777);
  EXPECT_EQ(options.devices[0].type, ConnectionType::Network);
  EXPECT_EQ(options.devices[0].networkAddress, "fe80::1%2");
  EXPECT_EQ(options.devices[1].networkAddress, "");  // the default, by number
  EXPECT_EQ(options.devices[2].type, ConnectionType::Usb);
  ASSERT_EQ(options.tcp.size(), 2u);
  EXPECT_EQ(options.tcp[0].host, "::1");
  EXPECT_EQ(options.tcp[0].port, 27015);
  EXPECT_EQ(options.tcp[1].host, "127.0.0.1");
  EXPECT_TRUE(options.noSocket);

  const struct {
    std::vector<const char*> arguments;
    // Hostnames, IPv6 hosts without brackets and ports over 65535 are refused, and --no-socket
    // alone is refused because nothing would listen.
    const char* error;
  } bad[] = {
      {{"--network-device", "N=::g"},
       "bad value for --network-device: N=::g (bad network address \"::g\" (IPv4, or IPv6 "
       "with an optional %SCOPE number))"},
      {{"--listen-tcp", "localhost:27015"},
       "bad value for --listen-tcp: localhost:27015 (HOST:PORT, HOST an IPv4 address or an "
       "IPv6 one in brackets)"},
      {{"--listen-tcp", "::1:27015"},
       "bad value for --listen-tcp: ::1:27015 (HOST:PORT, HOST an IPv4 address or an IPv6 "
       "one in brackets)"},
      {{"--listen-tcp", "[::1]:65536"},
       "bad value for --listen-tcp: [::1]:65536 (HOST:PORT, HOST an IPv4 address or an IPv6 "
       "one in brackets)"},
      {{"--no-socket"}, "--no-socket needs --listen-tcp"},
  };
  for (const auto& c : bad) {
    // A fresh Options per case, while error is reused and must be overwritten by each refusal.
    Options ignored;
    EXPECT_EQ(Parse(c.arguments, ignored, error), ParseOutcome::Bad) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(SimOptionsTest, MaxClientsIsANumberFromOneToAMillion) {
  Options defaults;
  std::string error;
  ASSERT_EQ(Parse({}, defaults, error), ParseOutcome::Run);
  EXPECT_EQ(defaults.maxClients, kDefaultConnectionLimit);
  const struct {
    const char* value;
    // 18446744073709551616 is 2^64 and overflows 64 bits. A trailing space or a leading '+' is
    // refused rather than skipped, and every refusal has the same message.
    size_t clients;  // 0: refused
  } cases[] = {
      {"1", 1},       {"1000000", 1000000},
      {"4096", 4096}, {"0", 0},
      {"1000001", 0}, {"-1", 0},
      {"+5", 0},      {"ten", 0},
      {"", 0},        {"18446744073709551616", 0},
      {"7 ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Options options;
    EXPECT_EQ(Parse({"--max-clients", c.value}, options, error),
              c.clients != 0 ? ParseOutcome::Run : ParseOutcome::Bad);
    if (c.clients != 0) {
      EXPECT_EQ(options.maxClients, c.clients);
    } else {
      EXPECT_EQ(error, "bad value for --max-clients: " + std::string(c.value) +
                           " (a number from 1 to 1000000)");
    }
  }
}

TEST(SimOptionsTest, ServicesThatTellOfADeviceNeedOne) {
  Options options;
  std::string error;
  // Serial and lockdown services are accepted on device ports, but on a --unix-service they are
  // refused.
  ASSERT_EQ(
      Parse({"--service", "7000=serial", "--service", "62078=echo", "--service", "1234=lockdown"},
            options, error),
      ParseOutcome::Run)
      << error;
  ASSERT_EQ(options.services.size(), 3u);
  EXPECT_EQ(options.services[0].config.kind, ServiceKind::Serial);
  EXPECT_EQ(options.services[2].config.kind, ServiceKind::Lockdown);
  for (const char* value : {"/run/s=serial", "/run/s=lockdown"}) {
    EXPECT_EQ(Parse({"--unix-service", value}, options, error), ParseOutcome::Bad);
    EXPECT_EQ(error, "bad value for --unix-service: " + std::string(value) +
                         " (a Unix service has no device to tell of)");
  }
  // The error message repeats the rejected value raw, control character included.
  EXPECT_EQ(Parse({"--buid", "x\x1b"}, options, error), ParseOutcome::Bad);
  EXPECT_EQ(error,
            "bad value for --buid: x\x1b (host id \"x\x1b\": holds a control character or is not "
            "UTF-8)");
}

TEST(SimOptionsTest, HelpListsEveryControlCommand) {
  const std::string help = UsageText();
  for (const char* command : {"attach", "detach", "restart", "list", "quit", "help"}) {
    // Each command must start a help line, with a two-space indent and a space after it.
    EXPECT_NE(help.find("\n  " + std::string(command) + " "), std::string::npos) << command;
  }
  // The count ties the command list to the names above: a seventh command fails this test until it
  // is added there.
  EXPECT_EQ(ControlCommandList().size(), 6u);
  EXPECT_NE(help.find("A blank line is ignored"), std::string::npos);
  for (const DeviceSettingInfo& setting : DeviceSettingList()) {
    EXPECT_NE(help.find("\n  " + std::string(setting.form) + " "), std::string::npos)
        << setting.form;
  }
  for (const char* text : {"\n  serial ", "\n  lockdown ", "\n  --max-clients N "}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// The open-file limit is raised as far as the clients need and the hard
// limit allows, or the user is told how many fit.
TEST(SimDescriptorLimitTest, RaisesTheSoftLimitOrSaysHowManyClientsFit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Each case sets a hard limit of up to 4096, and a process cannot raise its hard limit, so lower
  // ones are skipped.
  if (original.rlim_max < 4096) GTEST_SKIP() << "hard open-file limit " << original.rlim_max;
  const struct {
    rlim_t soft;
    rlim_t hard;
    size_t clients;
    rlim_t softAfter;
    // The figures fit two files per client plus 64: 100 clients need 264, which fits in 2048; 2 ×
    // 1000 + 64 = 2064; and (1024 − 64) / 2 = 480.
    const char* warning;  // null: they fit
  } cases[] = {
      {2048, 4096, 100, 2048, nullptr},  // room already: left alone
      {256, 4096, 1000, 2064, nullptr},  // raised only as far as needed
      {256, 1024, 1000, 1024,
       "warning: 1000 clients at once need 2064 open files, the limit is 1024 (hard limit "
       "1024): about 480 fit, and more wait unaccepted until one leaves"},
  };
  // Descending hard limits: a process cannot raise its hard limit again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clients);
    const rlimit set{c.soft, c.hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &set), 0);
    std::string warning;
    // It returns true only when everything fits, and leaves the warning empty in that case.
    EXPECT_EQ(MakeRoomForClients(c.clients, warning), c.warning == nullptr);
    EXPECT_EQ(warning, c.warning == nullptr ? "" : c.warning);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    // When the clients do not fit, the soft limit is still raised to the hard one, 1024 here.
    EXPECT_EQ(now.rlim_cur, c.softAfter);
  }
}

}  // namespace
}  // namespace muxbridge::sim
