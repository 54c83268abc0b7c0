/*
 * Runs the serve and ctl commands. RunServe resolves the settings, sizes the connection limit from
 * the descriptor limit and probes the daemon. It then builds an event loop, a Bridge whose daemon
 * notices are posted onto that loop for the Server, and the Server itself. SIGHUP reads the
 * settings again on the loop, and the stop flag's descriptor quits the loop, after which the
 * server and then the bridge are shut down. RunCtl parses its own flags, sends one request line to
 * the control socket and prints the one-line JSON answer; for events it goes on printing every
 * further line until stopped.
 */
#include "cli/serve/serve_command.h"

#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/bridge.h"
#include "cli/daemon_messages.h"
#include "cli/resources.h"
#include "cli/serve/control_protocol.h"
#include "cli/serve/server.h"
#include "platform/event_loop.h"
#include "platform/socket.h"
#include "platform/socket_io.h"

namespace muxbridge::cli::serve {
namespace {

using nlohmann::json;

// Each ctl step (connect, send, first answer line) gets its own deadline of this long, measured
// from when that step starts; the event stream after the first line has none.
constexpr std::chrono::milliseconds kCtlAnswerTime{5000};
// Descriptors kept for the program's own (listening sockets, control and
// metrics clients, daemon connections) beside its clients' two each.
constexpr size_t kReservedDescriptors = 2048;

// SIGHUP as a descriptor the loop watches; the stop signals leave it to
// serve, and it is blocked in every thread from the start.
UniqueFd HangUpSignals() {
  // When signalfd fails it returns -1, so the UniqueFd is invalid and RunServe leaves reloads
  // unwatched.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Drains every queued SIGHUP so that several arriving close together make one reload; the loop
// ends when the nonblocking read fails with anything but EINTR.
void TakeSignals(int fd) {
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) > 0 || errno == EINTR) {
  }
}

// Only the keys are taken: Open treats them as the devices present at the start, whose forwards
// readiness waits for.
std::vector<std::string> Serials(const DeviceTable& table) {
  std::vector<std::string> serials;
  for (const auto& [serial, entry] : table) serials.push_back(serial);
  return serials;
}

// Reads one line from `fd` into `line`, keeping what follows in `pending`;
// false at the end, on an error, a stop or the deadline.
bool ReadLine(int fd, std::string& pending, std::string& line, const StopFlag& stop,
              Deadline deadline) {
  // A complete line already in `pending` is returned before anything more is read, so lines that
  // arrived in one recv come out one per call, each without its newline.
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[65536];
    std::string error;
    if (!WaitForSocket(fd, SocketDirection::Readable, stop, error, deadline)) return false;
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    // An interrupted or spurious wakeup retries; zero (the peer closed) or any other error ends
    // with false, leaving a partial line in `pending`.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) return false;
    pending.append(buffer, static_cast<size_t>(count));
  }
}

}  // namespace

int RunServe(const CommandContext& context) {
  ServeFlags flags;
  ServeSettings settings;
  std::string error;
  if (!ParseServeArguments(context.options.commandArguments, flags, error) ||
      !ResolveSettings(flags, settings, error)) {
    WriteMessage(error + "; see 'muxbridge serve --help'");
    return 2;
  }
  // Example: a limit of 65536 descriptors gives (65536 - 2048) / 2 = 31744 clients at two
  // descriptors each; a limit of 1024, not above 4096, gives 1024 / 4 = 256.
  const size_t descriptors = RaiseDescriptorLimit();
  settings.maxConnections = descriptors > 2 * kReservedDescriptors
                                ? (descriptors - kReservedDescriptors) / 2
                                : descriptors / 4;
  DaemonMessages daemonMessages(context.daemon);
  // A daemon that cannot be reached still lets serve start with the given note; only an empty
  // result stops it, and only a listing marked ok supplies the devices present.
  const std::optional<DeviceList> probe =
      LookAtDaemon(context.daemon, context.stop, daemonMessages,
                   "serving anyway; clients are refused until it runs");
  if (!probe) return 1;
  EventLoop loop;
  if (loop.error()) {
    WriteMessage("cannot start: " + loop.error().ToText());
    return 1;
  }
  // Set by the server's ready output, so that a reload re-announces READY=1 only after the first
  // readiness.
  bool readySaid = false;
  Server::Outputs outputs;
  outputs.message = [](const std::string& text) { WriteMessage(text); };
  // The loop never waits on a stalled reader of standard output.
  outputs.result = [&context](const std::string& text) { context.output.OfferResult(text); };
  if (context.options.verbose) outputs.connection = outputs.message;
  outputs.ready = [&readySaid] {
    readySaid = true;
    sd_notify(0, "READY=1\nSTATUS=every forward of the devices present listens");
  };
  // Declared before the bridge, whose listener calls into it until it stops.
  std::unique_ptr<Server> server;
  auto onDaemon = daemonMessages.Callback();
  // Daemon notices reach the server only through loop.Post, so DaemonChanged runs on the loop
  // thread; the null check covers a notice posted before the server is made or after it is reset.
  Bridge bridge(context.daemon,
                [&loop, &server, onDaemon](bool connected, const std::string& reason) {
                  onDaemon(connected, reason);
                  loop.Post([&server, connected, reason] {
                    if (server) server->DaemonChanged(connected, reason);
                  });
                });
  server = std::make_unique<Server>(loop, bridge.devices(), context.daemon, settings, outputs);
  // When the probe did not list the devices, none are awaited and readiness does not wait on a
  // listing that was never had.
  if (!server->Open(probe->ok ? Serials(probe->table) : std::vector<std::string>{}, error)) {
    WriteMessage("cannot serve: " + error);
    return 1;
  }
  const UniqueFd hangUps = HangUpSignals();
  const EventLoop::Id hangUpWatch =
      !hangUps.valid() ? 0 : loop.Watch(hangUps.get(), EPOLLIN, [&](uint32_t) {
        TakeSignals(hangUps.get());
        sd_notify(0, "RELOADING=1");
        ServeSettings reloaded;
        std::string why;
        // Host names in sources are looked up here, on the loop: a slow
        // resolver holds serve up for that long, once per reload.
        if (ResolveSettings(flags, reloaded, why)) {
          // ResolveSettings starts from the defaults, whose limit is SIZE_MAX, so the limit
          // computed at start is carried over.
          reloaded.maxConnections = settings.maxConnections;
          server->Reload(reloaded);
          WriteMessage("settings read again");
        } else {
          WriteMessage("settings kept as they were: " + why);
        }
        sd_notify(0, readySaid ? "READY=1" : "STATUS=reloaded");
      });
  const EventLoop::Id stopWatch =
      loop.Watch(context.stop.wakeFd(), EPOLLIN, [&loop](uint32_t) { loop.Quit(); });
  if (context.stop.wakeFd() < 0 || stopWatch == 0) {
    WriteMessage("cannot watch the stop signals");
    return 1;
  }
  // The listener starts only after every watch is set; the server then starts the relay and checks
  // readiness before the loop runs.
  bridge.StartListener();
  server->Start();
  loop.Run();
  // Teardown runs in order: the watches go first, Close then writes any pending state and shuts
  // the relay, the bridge stops, and only then is the server destroyed.
  sd_notify(0, "STOPPING=1");
  loop.Unwatch(stopWatch);
  loop.Unwatch(hangUpWatch);
  server->Close();
  bridge.Shutdown();
  server.reset();
  return loop.error() ? 1 : 0;
}

int RunCtl(const CommandContext& context) {
  static constexpr option kFlags[] = {{"json", no_argument, nullptr, 'j'},
                                      {"control", required_argument, nullptr, 'c'},
                                      {nullptr, 0, nullptr, 0}};
  std::vector<std::string> words = {"ctl"};
  words.insert(words.end(), context.options.commandArguments.begin(),
               context.options.commandArguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // optind 0 makes glibc's getopt start afresh, and opterr 0 keeps it quiet so that the message
  // below is the only one.
  optind = 0;
  opterr = 0;
  bool asJson = false;
  std::string path = DefaultControlPath();
  // There are no short options, only --json and --control; getopt permutes the argv pointers so
  // that the request words end up from optind on.
  for (int flag; (flag = getopt_long(static_cast<int>(words.size()), argv.data(), "", kFlags,
                                     nullptr)) != -1;) {
    if (flag == 'j') asJson = true;
    if (flag == 'c') path = optarg;
    if (flag == '?' || flag == ':') {
      WriteMessage("option '" + std::string(argv[optind - 1]) +
                   "' is unknown or lacks its value; see 'muxbridge ctl --help'");
      return 2;
    }
  }
  std::string error;
  const std::optional<ControlRequest> request =
      RequestFromWords(std::vector<std::string>(argv.begin() + optind, argv.end() - 1), error);
  if (!request) {
    WriteMessage(error + "; see 'muxbridge ctl --help'");
    return 2;
  }
  Error failure;
  UniqueFd fd = SocketConnectUnix(path.c_str(), context.stop, failure,
                                  std::chrono::steady_clock::now() + kCtlAnswerTime);
  if (!fd.valid()) {
    WriteMessage("cannot reach serve: " + failure.ToText());
    return 1;
  }
  const std::string line = RequestLine(*request) + "\n";
  // `pending` outlives the first answer so that event lines which arrived with it are not lost.
  std::string pending;
  std::string answer;
  if (!SendAll(fd.get(), line.data(), static_cast<int32_t>(line.size()), context.stop, error,
               std::chrono::steady_clock::now() + kCtlAnswerTime) ||
      !ReadLine(fd.get(), pending, answer, context.stop,
                std::chrono::steady_clock::now() + kCtlAnswerTime)) {
    WriteMessage("serve did not answer at " + path);
    return 1;
  }
  // Parsing without exceptions: a malformed answer is discarded and reported with its text.
  const json reply = json::parse(answer, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    WriteMessage("serve's answer is not JSON: " + answer);
    return 1;
  }
  if (!FlagAt(reply, "ok")) {
    WriteMessage(TextAt(reply, "error", "refused"));
    return 1;
  }
  switch (request->kind) {
    case ControlRequest::Kind::List:
      // --json prints the forwards array as one line; otherwise a header comes first and then one
      // ListLine per row, and a failed result write gives 1.
      if (asJson) return context.output.WriteResult(JsonLine(ArrayAt(reply, "forwards"))) ? 0 : 1;
      context.output.WriteResult(
          "UDID CONNECTION DEVICE-PORT LOCAL STATE CLIENTS CONNECTIONS BYTES-TO-DEVICE "
          "BYTES-TO-CLIENT");
      for (const json& row : ArrayAt(reply, "forwards")) {
        if (!context.output.WriteResult(ListLine(row))) return 1;
      }
      return 0;
    case ControlRequest::Kind::Health:
      // With --json the raw answer is printed whatever the health; the reasons still go to the
      // messages and decide the exit status.
      if (asJson) context.output.WriteResult(answer);
      if (!FlagAt(reply, "healthy")) {
        for (const json& reason : ArrayAt(reply, "reasons")) {
          WriteMessage(reason.is_string() ? reason.get<std::string>() : JsonLine(reason));
        }
        return 1;
      }
      if (!asJson) context.output.WriteResult("healthy");
      return 0;
    case ControlRequest::Kind::Events:
      // Runs with no deadline: lines are printed until the stop flag is set or the connection
      // ends, and only a stop counts as success.
      for (std::string event; ReadLine(fd.get(), pending, event, context.stop, kNoDeadline);) {
        if (!context.output.WriteResult(event)) return 1;
      }
      return context.stop.IsSet() ? 0 : 1;
    case ControlRequest::Kind::Add:
    case ControlRequest::Kind::Remove:
      return context.output.WriteResult(asJson ? answer : "ok") ? 0 : 1;
  }
  // Reached only for a kind the switch does not handle.
  return 1;
}

}  // namespace muxbridge::cli::serve
