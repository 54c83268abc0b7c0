/*
 * Turns the program's argument list into Options and at most one error message. ParseCommandLine
 * runs a Parser that walks the arguments once. Arguments starting with a dash are looked up in
 * kOptions, whose takenBy lists decide which command may take each option. The first bare argument
 * picks the command from kCommands. Forward's port arguments are only collected during the walk
 * and are checked in CheckComplete, once every option is known. The first failure stops the walk
 * and gets a pointer to help. ChooseDaemonAddress then settles the daemon address from --socket,
 * the variable's value passed in, or the default.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <set>

#include "cli/source_address.h"

namespace muxbridge::cli {
namespace {

struct CommandInfo {
  Command command;
  const char* name;
};

// FindCommand searches this table both ways, name to Command and back, and error messages print
// these names.
constexpr CommandInfo kCommands[] = {{Command::Devices, "devices"}, {Command::Watch, "watch"},
                                     {Command::Forward, "forward"}, {Command::Share, "share"},
                                     {Command::Serve, "serve"},     {Command::Ctl, "ctl"}};

// serve and ctl read their own arguments: the program keeps its own
// options (those of every command) and hands them the rest.
bool TakesOwnArguments(Command command) {
  return command == Command::Serve || command == Command::Ctl;
}

enum class OptionId {
  Help,
  Version,
  Verbose,
  Socket,
  Json,
  List,
  Details,
  WaitMs,
  Device,
  Network,
  Local,
  Source,
  Prefer,
  ShareValue,  // share's own: share_options.h takes them
  All,
  AllowPairRecords,
};

struct OptionInfo {
  OptionId id;
  // Unused slots are null, which Named and NearestOption skip.
  const char* names[3];  // every name the option answers to, the long one first
  // A ", "-separated list of command names, matched whole by Takes.
  const char* takenBy;   // the commands that take it; null: every command
  bool takesValue;
};

// -v is the version, as for iproxy; -l is a list for devices and USB only
// for forward, as for idevice_id and iproxy.
constexpr OptionInfo kOptions[] = {
    {OptionId::Help, {"--help", "-h"}, nullptr, false},
    {OptionId::Version, {"--version", "-v"}, nullptr, false},
    {OptionId::Verbose, {"--verbose", "--debug", "-d"}, nullptr, false},
    {OptionId::Socket, {"--socket"}, nullptr, true},
    {OptionId::Json, {"--json"}, "devices, watch", false},
    {OptionId::List, {"--list", "-l"}, "devices", false},
    {OptionId::Details, {"--details"}, "devices", false},
    {OptionId::WaitMs, {"--wait-ms"}, "devices", true},
    {OptionId::Device, {"--udid", "-u", "--device"}, "forward, share", true},
    {OptionId::Network, {"--network", "-n"}, "forward", false},
    {OptionId::Local, {"--local", "-l"}, "forward", false},
    {OptionId::Source, {"--source", "-s"}, "forward", true},
    {OptionId::Prefer, {"--prefer"}, "forward", true},
    {OptionId::ShareValue, {"--listen"}, "share", true},
    {OptionId::ShareValue, {"--allow"}, "share", true},
    {OptionId::ShareValue, {"--socket-mode"}, "share", true},
    {OptionId::All, {"--all"}, "share", false},
    {OptionId::AllowPairRecords, {"--allow-pair-records"}, "share", false},
};

const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& info : kCommands) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

const CommandInfo* FindCommand(Command command) {
  for (const CommandInfo& info : kCommands) {
    if (command == info.command) return &info;
  }
  return nullptr;
}

bool Named(const OptionInfo& option, const std::string& name) {
  return std::any_of(std::begin(option.names), std::end(option.names),
                     [&](const char* each) { return each != nullptr && name == each; });
}

// Whether `command` takes `option`.
bool Takes(Command command, const OptionInfo& option) {
  if (option.takenBy == nullptr) return true;
  // A command missing from kCommands, such as Command::None, takes only the options every command
  // takes.
  const CommandInfo* info = FindCommand(command);
  if (info == nullptr) return false;
  // Framing the list as ", devices, watch," and searching for ", watch," matches whole names only,
  // so a name that is a prefix or tail of another cannot match it.
  const std::string list = std::string(", ") + option.takenBy + ",";
  return list.find(std::string(", ") + info->name + ",") != std::string::npos;
}

// The option `name` is for `command`, else any option of that name; null
// when none is.
const OptionInfo* FindOption(const std::string& name, Command command) {
  // -l names two options, List for devices and Local for forward. With forward the loop returns
  // Local. With no command neither is taken, so the first, List, is returned and later reported as
  // misplaced.
  const OptionInfo* any = nullptr;
  for (const OptionInfo& option : kOptions) {
    if (!Named(option, name)) continue;
    if (Takes(command, option)) return &option;
    if (any == nullptr) any = &option;
  }
  return any;
}

// The commands that take an option named `name`: "devices, forward".
std::string Owners(const std::string& name) {
  std::string owners;
  for (const OptionInfo& option : kOptions) {
    // Options every command takes are left out, so for -l this gives "devices, forward".
    if (!Named(option, name) || option.takenBy == nullptr) continue;
    owners += (owners.empty() ? "" : ", ") + std::string(option.takenBy);
  }
  return owners;
}

// Levenshtein's distance: the fewest characters to insert, delete or
// replace to turn `a` into `b`.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Only one row of the table is kept. Before row[j] is overwritten, it holds the previous row's
  // value, and diagonal carries the previous row's j - 1 entry. For "--jsn" and "--json" the
  // result is 1, one insertion.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The long option of `command` nearest to the unknown `name`, when one is
// near enough to be what was meant; empty otherwise.
std::string NearestOption(const std::string& name, Command command) {
  if (name.rfind("--", 0) != 0) return "";
  // About one edit per three letters after the dashes, at least one. "--jsn" allows 1, while
  // "--detials" allows 2, enough for its two swapped letters to suggest "--details". best starts
  // just above the allowance, and ties keep the earlier table entry.
  const size_t allowed = std::max<size_t>(1, (name.size() - 2) / 3);
  std::string nearest;
  size_t best = allowed + 1;
  for (const OptionInfo& option : kOptions) {
    if (!Takes(command, option)) continue;
    for (const char* each : option.names) {
      // Short names such as -l are never suggested.
      if (each == nullptr || each[1] != '-') continue;
      const size_t distance = EditDistance(name, each);
      if (distance < best) {
        best = distance;
        nearest = each;
      }
    }
  }
  return nearest;
}

// All of `text` as a decimal number in [minimum, maximum].
std::optional<long> ParseNumber(const std::string& text, long minimum, long maximum) {
  // Nine digits keep the value below 10^9, so the sum cannot overflow a long; signs and spaces are
  // rejected, so "-1" and "+5" fail.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  // Port 0 is refused.
  auto port = ParseNumber(text, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<PortPair> ParsePortPair(const std::string& text) {
  // Only the first colon splits, so "8080:22:1" fails on the device part "22:1".
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto local = ParsePort(text.substr(0, colon));
  auto device = ParsePort(text.substr(colon + 1));
  if (!local || !device) return std::nullopt;
  return PortPair{*local, *device};
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Walks the arguments once; the first problem ends the walk.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  ParsedCommandLine Parse() {
    // The walk stops at the first error or once help is set, so arguments after --help are never
    // examined; --version does not stop it.
    for (index_ = 0; index_ < arguments_.size() && error_.empty() && !options_.help; ++index_) {
      const std::string& argument = arguments_[index_];
      if (argument == "--") {
        optionsEnded_ = true;
      } else if (!optionsEnded_ && argument.size() > 1 && argument[0] == '-') {
        Option(argument);
      } else {
        Positional(argument);
      }
    }
    // Help and version skip the completeness checks, so "muxbridge --version" needs no command.
    if (error_.empty() && !options_.help && !options_.version) CheckComplete();
    if (!error_.empty() && pointToHelp_) {
      // The hint names the command when one was given, as in "; see 'muxbridge forward --help'"; a
      // did-you-mean suggestion turns it off.
      const CommandInfo* info = FindCommand(options_.command);
      error_ += std::string("; see 'muxbridge ") + (info ? info->name + std::string(" ") : "") +
                "--help'";
    }
    return {options_, error_};
  }

 private:
  void Option(const std::string& argument) {
    std::string name = argument;
    std::optional<std::string> inlineValue;
    const size_t equals = argument.find('=');
    // Only long options split at "="; "-s=x" reaches the attached-value case below with the value
    // "=x".
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    const OptionInfo* option = FindOption(name, options_.command);
    // serve and ctl get every argument that is not an option of every command, whole and with any
    // "=value", for their own parsers.
    if (TakesOwnArguments(options_.command) && (option == nullptr || option->takenBy != nullptr)) {
      options_.commandArguments.push_back(argument);
      return;
    }
    // Only options that take a value join with it; "-ln" is not read as two flags and falls to
    // Unknown.
    if (option == nullptr && argument.size() > 2 && argument[1] != '-') {
      // "-sVALUE": a short option with its value attached.
      const OptionInfo* attached = FindOption(argument.substr(0, 2), options_.command);
      if (attached != nullptr && attached->takesValue) {
        option = attached;
        name = argument.substr(0, 2);
        inlineValue = argument.substr(2);
      }
    }
    if (option == nullptr) {
      Unknown(name);
    } else if (!Takes(options_.command, *option)) {
      Misplaced(name);
    } else if (!option->takesValue) {
      // The error is recorded first and ends the walk; Flag still sets the option.
      if (inlineValue) Fail("option " + name + " takes no value");
      Flag(option->id, name);
    } else if (std::optional<std::string> value = Value(name, inlineValue)) {
      Valued(option->id, name, *value);
    }
  }

  void Unknown(const std::string& name) {
    const std::string nearest = NearestOption(name, options_.command);
    if (!nearest.empty()) {
      Fail("unknown option " + Quoted(name) + "; did you mean " + Quoted(nearest) + "?");
      // A suggestion replaces the pointer to help that Parse would append.
      pointToHelp_ = false;
      return;
    }
    const CommandInfo* info = FindCommand(options_.command);
    Fail("unknown option " + Quoted(name) + (info ? std::string(" for ") + info->name : ""));
  }

  // An option of other commands than the current one (or than none).
  void Misplaced(const std::string& name) {
    const std::string owners = Owners(name);
    if (const CommandInfo* info = FindCommand(options_.command)) {
      Fail("unknown option " + Quoted(name) + " for " + info->name + " (an option of " + owners +
           ")");
    } else {
      Fail("option " + Quoted(name) + " belongs after the command (" + owners + ")");
    }
  }

  void Flag(OptionId id, const std::string& name) {
    switch (id) {
      case OptionId::Help:
        options_.help = true;
        break;
      case OptionId::Version:
        options_.version = true;
        break;
      case OptionId::Verbose:
        options_.verbose = true;
        break;
      case OptionId::Json:
        options_.json = true;
        break;
      case OptionId::List:
        options_.list = true;
        // Kept as typed, -l or --list, so a later conflict names the spelling used.
        listName_ = name;
        break;
      case OptionId::Details:
        options_.details = true;
        break;
      case OptionId::Network:
        Connection(name, ConnectionType::Network, true);
        break;
      case OptionId::Local:
        Connection(name, ConnectionType::Usb, true);
        break;
      case OptionId::All:
        options_.share.all = true;
        break;
      case OptionId::AllowPairRecords:
        options_.share.allowPairRecords = true;
        break;
      default:
        break;
    }
  }

  void Valued(OptionId id, const std::string& name, const std::string& value) {
    switch (id) {
      case OptionId::Socket:
        Socket(value);
        break;
      case OptionId::WaitMs:
        WaitMs(value);
        break;
      case OptionId::ShareValue:
        Share(name, value);
        break;
      case OptionId::Device:
        // share takes -u, --udid and --device through TakeShareValue, always under the name
        // "--udid".
        if (options_.command == Command::Share) {
          Share("--udid", value);
          break;
        }
        // An empty value, as in "--udid=", is an error.
        if (value.empty()) Fail("option " + name + " needs a serial number");
        options_.device = value;
        deviceNamed_ = true;
        break;
      case OptionId::Source:
        Source(value);
        break;
      case OptionId::Prefer:
        Prefer(name, value);
        break;
      default:
        break;
    }
  }

  void Share(const std::string& name, const std::string& value) {
    std::string why;
    if (!TakeShareValue(options_.share, name, value, why)) Fail(why);
  }

  void Socket(const std::string& value) {
    std::string why;
    options_.daemon = ParseUsbmuxdAddress(value, why);
    if (!options_.daemon) Fail("bad value " + Quoted(value) + " for --socket: " + why);
  }

  void WaitMs(const std::string& value) {
    auto number = ParseNumber(value, 0, kMaxWaitMilliseconds);
    if (!number) {
      Fail("bad value " + Quoted(value) + " for --wait-ms: expected milliseconds from 0 to " +
           std::to_string(kMaxWaitMilliseconds));
      return;
    }
    options_.waitMilliseconds = static_cast<int>(*number);
  }

  void Source(const std::string& value) {
    std::string why;
    // A source can resolve to several addresses. One whose host is already listed is dropped, so
    // repeated --source options add each host once.
    const std::vector<ListenAddress> addresses = ResolveSource(value, why);
    if (addresses.empty()) Fail("bad value " + Quoted(value) + " for --source: " + why);
    for (const ListenAddress& address : addresses) {
      const bool known =
          std::any_of(options_.sources.begin(), options_.sources.end(),
                      [&](const ListenAddress& each) { return each.host == address.host; });
      if (!known) options_.sources.push_back(address);
    }
  }

  void Prefer(const std::string& name, const std::string& value) {
    if (value == "usb") {
      Connection(name, ConnectionType::Usb, false);
    } else if (value == "network") {
      Connection(name, ConnectionType::Network, false);
    } else {
      Fail("bad value " + Quoted(value) + " for --prefer: expected usb or network");
    }
  }

  // The connection to use, as option `name` asks; it must agree with an
  // earlier such option.
  void Connection(const std::string& name, ConnectionType prefer, bool only) {
    // A repeat of the same choice passes. "-n" then "--prefer usb" fails, and so do "--prefer
    // network" then "-n", which differ only in onlyPreferred.
    if (!connectionName_.empty() && (prefer != options_.prefer || only != options_.onlyPreferred)) {
      Fail("options " + Quoted(connectionName_) + " and " + Quoted(name) + " do not go together");
      return;
    }
    connectionName_ = name;
    options_.prefer = prefer;
    options_.onlyPreferred = only;
  }

  // The value of option `name`: the text after "=", else the next argument.
  std::optional<std::string> Value(const std::string& name,
                                   const std::optional<std::string>& inlineValue) {
    if (inlineValue) return inlineValue;
    // Without "=", the next argument is the value even if it starts with a dash: "--socket --json"
    // takes "--json" as the socket.
    if (index_ + 1 >= arguments_.size()) {
      Fail("option " + name + " needs a value");
      return std::nullopt;
    }
    // Advancing index_ here makes Parse's loop skip the value.
    return arguments_[++index_];
  }

  void Positional(const std::string& argument) {
    // Until the first positional names the command, options are checked against Command::None,
    // which takes only those with no takenBy; others are reported as belonging after the command.
    if (options_.command == Command::None) {
      const CommandInfo* info = FindCommand(argument);
      if (info == nullptr) {
        Fail("unknown command " + Quoted(argument) +
             " (commands: devices, watch, forward, share, serve, ctl)");
      } else {
        options_.command = info->command;
      }
    } else if (options_.command == Command::Forward) {
      // Kept for CheckComplete, since -u may come after the ports.
      positionals_.push_back(argument);
    } else if (TakesOwnArguments(options_.command)) {
      options_.commandArguments.push_back(argument);
    } else {
      Fail("unexpected argument " + Quoted(argument));
    }
  }

  void CheckComplete() {
    if (options_.command == Command::None) {
      Fail("no command given (commands: devices, watch, forward, share, serve, ctl)");
    } else if (options_.command == Command::Devices && options_.list && options_.json) {
      Fail("options " + Quoted(listName_) + " and '--json' do not go together");
    } else if (options_.command == Command::Devices && options_.list && options_.details) {
      Fail("options " + Quoted(listName_) + " and '--details' do not go together");
    } else if (options_.command == Command::Forward) {
      Pairs();
    } else if (std::string why; options_.command == Command::Share &&
                                !CheckShareOptions(options_.share, options_.daemon, why)) {
      Fail(why);
    }
  }

  // Forward's positional arguments: LOCAL DEVICE [UDID] when the first is
  // a bare number, else LOCAL:DEVICE pairs.
  void Pairs() {
    // The first argument chooses the form. "8080" picks LOCAL DEVICE [UDID]; "70000", still at
    // most five digits, also goes there and is refused as a bad port rather than a bad pair.
    if (positionals_.empty()) {
      Fail("forward needs at least one LOCAL:DEVICE port pair");
    } else if (positionals_[0].find(':') == std::string::npos &&
               ParseNumber(positionals_[0], 0, 99999)) {
      TwoNumbers();
    } else {
      // Local ports seen so far, so "8080:22 8080:23" fails on the second pair.
      std::set<uint16_t> localPorts;
      for (const std::string& argument : positionals_) {
        auto pair = ParsePortPair(argument);
        if (!pair) {
          // Later pairs are still read, but Fail keeps only this first message.
          Fail("bad port pair " + Quoted(argument) + ": expected LOCAL:DEVICE, ports 1 to 65535");
        } else if (!localPorts.insert(pair->localPort).second) {
          Fail("port pair " + Quoted(argument) + " repeats local port " +
               std::to_string(pair->localPort));
        } else {
          options_.pairs.push_back(*pair);
        }
      }
    }
  }

  void TwoNumbers() {
    const std::string& local = positionals_[0];
    if (positionals_.size() < 2) {
      Fail("forward " + Quoted(local) +
           " needs a device port: LOCAL DEVICE [UDID], or LOCAL:DEVICE...");
      return;
    }
    const std::string& device = positionals_[1];
    if (!ParsePort(local) || !ParsePort(device)) {
      // The local port is reported when both are bad.
      const std::string& bad = ParsePort(local) ? device : local;
      Fail("bad port " + Quoted(bad) + ": expected 1 to 65535");
    } else if (positionals_.size() > 3) {
      Fail("unexpected argument " + Quoted(positionals_[3]));
    } else if (positionals_.size() == 3 && deviceNamed_) {
      Fail("the device is named twice, " + Quoted(options_.device) + " and " +
           Quoted(positionals_[2]));
    } else if (positionals_.size() == 3 && positionals_[2].empty()) {
      Fail("the UDID after the ports is empty");
    } else {
      // A third argument is the UDID, since the checks above refused it when -u had already named
      // the device.
      if (positionals_.size() == 3) options_.device = positionals_[2];
      options_.pairs.push_back({*ParsePort(local), *ParsePort(device)});
    }
  }

  void Fail(const std::string& message) {
    // Only the first failure is kept; the walk ends at the next loop check.
    if (error_.empty()) error_ = message;
  }

  const std::vector<std::string>& arguments_;
  // Shared by Parse's loop and Value, which moves it past a consumed value.
  size_t index_ = 0;
  bool optionsEnded_ = false;
  Options options_;
  std::vector<std::string> positionals_;  // forward's
  bool deviceNamed_ = false;              // by -u
  std::string connectionName_;            // the option that chose the connection
  std::string listName_;                  // as --list was written
  // Cleared when an unknown option gets a suggestion.
  bool pointToHelp_ = true;
  std::string error_;
};

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  return Parser(arguments).Parse();
}

std::optional<UsbmuxdAddress> ChooseDaemonAddress(const Options& options, const char* variable,
                                                  std::string& error) {
  // --socket wins over the variable, and an unset or empty variable gives the default address.
  if (options.daemon) return options.daemon;
  if (variable == nullptr || variable[0] == '\0') return UsbmuxdAddress{};
  std::string why;
  std::optional<UsbmuxdAddress> address = ParseUsbmuxdAddress(variable, why);
  // On a bad variable the result is empty and `error` says why; otherwise `error` is left
  // untouched.
  if (!address) {
    error = std::string("bad value ") + Quoted(variable) + " in " + kDaemonAddressVariable + ": " +
            why + "; see 'muxbridge --help'";
  }
  return address;
}

}  // namespace muxbridge::cli
