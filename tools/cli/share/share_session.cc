/*
 * Serves one share client on its own thread: Run calls Serve, which waits for each request, reads
 * it within the set times, asks the policy for a verdict and carries that verdict out through
 * CarryOut. Requests that need the daemon open its connection on first use through Daemon. Each
 * daemon message gets a fresh daemonTag_, while each reply to the client keeps the client's own
 * tag. A granted Listen turns the session into an event relay; a granted Connect hands both
 * sockets to two Forwarders, after which Serve ends. Stop sets stop_, which the waits here watch,
 * and Run then closes both sockets and signals the setting's finished event.
 */
#include "cli/share/share_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/socket.h"
#include "platform/socket_io.h"
#include "plist/plist_copy.h"
#include "proxy/finish_rule.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmux_protocol.h"
#include "usbmux/usbmuxd_requests.h"
#include "usbmux/usbmuxd_server_codec.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ShareSession::ShareSession(const Setting& setting, UniqueFd client, std::string peer,
                           std::string key)
    : setting_(setting), peer_(std::move(peer)), key_(std::move(key)), client_(std::move(client)) {}

// Stop comes before Join because setting stop_ is what wakes a session thread blocked in a poll or
// in forwarding, so that Join can return.
ShareSession::~ShareSession() {
  Stop();
  Join();
}

bool ShareSession::Start() {
  // A zero from Start means Run will be executed; otherwise nothing will, so this closes the
  // client and sets finished_ itself, as Run would have done.
  if (thread_.Start(&ShareSession::Run, this, "Share Client") == 0) return true;
  Note("closed: no thread to serve it");
  client_.reset();
  finished_.store(true);
  return false;
}

void ShareSession::Stop() {
  // stop_ is set first so that any wait on its wake descriptor returns; both forwarders are told
  // to finish too, which covers a session that has already reached Forward.
  stop_.Set();
  toDevice_.FinishAs(Finish::Stop);
  toClient_.FinishAs(Finish::Stop);
}

void* ShareSession::Run(void* session) {
  auto* self = static_cast<ShareSession*>(session);
  self->Serve();
  // The sockets are closed on the session thread before finished_ is stored and the event
  // signalled, so an owner that sees finished() finds both descriptors already closed.
  self->daemon_.reset();
  self->client_.reset();
  self->finished_.store(true);
  self->setting_.finished.Signal();
  return nullptr;
}

void ShareSession::Note(const std::string& line) {
  if (setting_.note) setting_.note(peer_ + ": " + line);
}

void ShareSession::Serve() {
  // first is true on the first pass only, so the first request must begin within firstRequestTime
  // of now; later waits have no deadline.
  for (bool first = true;; first = false) {
    // One that connects and never asks holds a place among the clients.
    if (!AwaitRequest(first ? Clock::now() + setting_.firstRequestTime : kNoDeadline)) return;
    ClientRequest request;
    std::string error;
    switch (ReadClientRequest(client_.get(), stop_, setting_.requestTime, request, error)) {
      case RequestRead::Request:
        break;
      case RequestRead::BadLength:
        // The header read so far carries the out-of-range length, and the line reports it.
        Note("closed: a message of " + std::to_string(request.header.length) +
             " bytes (16 to 65536)");
        return;
      case RequestRead::TimedOut:
        Note("closed: a message not finished within " +
             std::to_string(setting_.requestTime.count()) + " ms");
        return;
      case RequestRead::Ended:
      case RequestRead::Failed:
        return;
    }
    PlistDict body;
    const bool parsed = ParseRequestBody(request.body, body);
    // A body that does not parse still reaches the policy, as a null dict, so the policy decides
    // what a malformed request gets.
    const Verdict verdict = setting_.policy.Judge(request.header, parsed ? &body : nullptr);
    if (verdict.action == Verdict::Action::Close) {
      Note("closed: " + verdict.refusal);
      return;
    }
    // A verdict that is not Close may still carry refusal text; it is noted, and the verdict is
    // then carried out so that the client gets its answer.
    if (!verdict.refusal.empty()) Note("refused " + verdict.refusal);
    // CarryOut returns false after any Connect and whenever a reply fails, and that ends the loop
    // and so the session.
    if (!CarryOut(verdict, request.header.tag)) return;
  }
}

bool ShareSession::AwaitRequest(Clock::time_point deadline) {
  for (;;) {
    // The daemon slot is -1 until Daemon has connected, and poll ignores negative descriptors, so
    // until then the wait watches only the client and stop_.
    pollfd entries[3] = {{daemon_.valid() ? daemon_.get() : -1, POLLIN, 0},
                         {client_.get(), POLLIN, 0},
                         {stop_.wakeFd(), POLLIN, 0}};
    // Without a wake descriptor, stop_ cannot interrupt poll, so the wait runs in rounds of
    // kSocketWaitRoundMilliseconds and rechecks IsSet after each round.
    int timeout = stop_.wakeFd() < 0 ? kSocketWaitRoundMilliseconds : -1;
    if (deadline != kNoDeadline) {
      // ceil turns a deadline 0.4 ms away into 1 ms rather than 0, which would let the loop poll
      // without sleeping until the deadline passed; the result is capped by the round when there
      // is one, and never falls below 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      const auto most = timeout < 0 ? left.count() : std::min<int64_t>(left.count(), timeout);
      timeout = static_cast<int>(std::max<int64_t>(most, 0));
    }
    const int ready = poll(entries, 3, timeout);
    // EINTR simply retries; any other poll error ends the session.
    if (stop_.IsSet() || (ready < 0 && errno != EINTR)) return false;
    // Between requests the daemon says nothing: it has gone.
    if (ready > 0 && entries[0].revents != 0) return false;
    // Any event on the client, a hang-up or error included, returns true; the read that follows is
    // what tells these apart from a request.
    if (ready > 0 && entries[1].revents != 0) return true;
    // The note names firstRequestTime because only the first wait has a deadline.
    if (deadline != kNoDeadline && Clock::now() >= deadline) {
      Note("closed: no request within " + std::to_string(setting_.firstRequestTime.count()) +
           " ms");
      return false;
    }
  }
}

bool ShareSession::CarryOut(const Verdict& verdict, uint32_t tag) {
  using Action = Verdict::Action;
  switch (verdict.action) {
    case Action::Close:
      return false;
    case Action::Answer:
      return Reply(verdict.binary ? BinaryResultPacket(tag, verdict.answer)
                                  : ResultPacket(tag, verdict.answer));
    case Action::ListListeners: {
      // Other clients of the daemon are none of this client's business.
      PlistDict reply;
      reply.SetArray("ListenerList");
      return ReplyDict(tag, reply);
    }
    case Action::ListDevices:
      // Daemon connects on first use; if it fails, the && skips the request and the session ends.
      return Daemon() && ListDevices(tag);
    case Action::Listen:
      return Daemon() && Listen(tag);
    case Action::Connect:
      return Daemon() && Connect(verdict, tag);
    case Action::ReadPairRecord:
    case Action::SavePairRecord:
    case Action::DeletePairRecord:
    case Action::ReadBuid:
      return Daemon() && PassOn(verdict, tag);
  }
  return false;
}

bool ShareSession::Reply(const std::vector<unsigned char>& packet) {
  std::string error;
  return SendAll(client_.get(), packet.data(), static_cast<int32_t>(packet.size()), stop_, error);
}

bool ShareSession::ReplyDict(uint32_t tag, const PlistDict& reply) {
  return Reply(DictPacket(tag, reply));
}

bool ShareSession::Daemon() {
  if (daemon_.valid()) return true;
  Error error;
  daemon_ = ConnectToUsbmuxd(stop_, setting_.daemon, error);
  if (!daemon_.valid() && !stop_.IsSet()) {
    Note("closed: usbmuxd cannot be reached: " + error.ToText());
  }
  return daemon_.valid();
}

bool ShareSession::ListDevices(uint32_t tag) {
  DeviceRecords records;
  std::string error;
  // ++daemonTag_ gives each daemon message a fresh tag, starting at 1; a failed ask ends the
  // session without any reply to the client.
  if (!AskDeviceRecords(daemon_.get(), ++daemonTag_, stop_, records, error)) return false;
  PlistDict reply;
  PlistArray* list = reply.SetArray("DeviceList");
  for (const auto& [device, record] : records.devices) {
    // Devices the policy does not share are left out of the list, and each kept record is copied
    // into the reply with CopyPlist.
    if (setting_.policy.Shares(device.serial)) list->items.push_back(CopyPlist(*record));
  }
  return ReplyDict(tag, reply);
}

bool ShareSession::Connect(const Verdict& verdict, uint32_t tag) {
  // The policy's check goes to ConnectIfListed, so a device number the policy does not share comes
  // back as Unlisted instead of being connected.
  const auto admit = [this](const std::string& serial) { return setting_.policy.Shares(serial); };
  const ListedConnect connect =
      ConnectIfListed(daemon_.get(), ++daemonTag_, verdict.deviceId, verdict.port, admit, stop_);
  switch (connect.outcome) {
    case ListedConnect::Outcome::Failed:
      return false;
    case ListedConnect::Outcome::Unlisted:
      // A hidden device is answered as an absent one.
      Note("refused Connect to device " + std::to_string(verdict.deviceId) +
           ": no shared device has that number");
      return Reply(ResultPacket(tag, UsbmuxdResult::BadDevice));
    case ListedConnect::Outcome::Refused:
      // The daemon's own refusal code is passed to the client unchanged.
      return Reply(ResultPacket(tag, static_cast<UsbmuxdResult>(connect.code)));
    case ListedConnect::Outcome::Connected:
      break;
  }
  // After Ok, the daemon socket carries the device's bytes and no more requests can be served, so
  // false is returned whether or not forwarding ran.
  if (Reply(ResultPacket(tag, UsbmuxdResult::Ok))) Forward();
  return false;
}

bool ShareSession::PassOn(const Verdict& verdict, uint32_t tag) {
  using Action = Verdict::Action;
  std::unique_ptr<PlistDict> request;
  std::optional<int32_t> listedId;
  // Save and Delete need the record's device to be attached, so the daemon's current list is
  // fetched; the deviceId of the last entry with a matching serial is kept, and Save may include
  // it.
  if (verdict.action == Action::SavePairRecord || verdict.action == Action::DeletePairRecord) {
    // Written only for a device that is attached now.
    DeviceRecords records;
    std::string error;
    if (!AskDeviceRecords(daemon_.get(), ++daemonTag_, stop_, records, error)) return false;
    for (const auto& [device, record] : records.devices) {
      if (SerialsMatch(device.serial, verdict.recordId)) listedId = device.deviceId;
    }
    if (!listedId) {
      Note("refused a pair record of " + verdict.recordId + ": the device is not attached");
      return Reply(ResultPacket(tag, UsbmuxdResult::BadDevice));
    }
  }
  switch (verdict.action) {
    case Action::ReadPairRecord:
      request = MakeReadPairRecordRequest(verdict.recordId);
      break;
    case Action::SavePairRecord:
      request = MakeSavePairRecordRequest(verdict.recordId, verdict.record,
                                          verdict.withDeviceId ? listedId : std::nullopt);
      break;
    case Action::DeletePairRecord:
      request = MakeDeletePairRecordRequest(verdict.recordId);
      break;
    // The default covers ReadBuid, the one remaining action that CarryOut sends here.
    default:
      request = MakeReadBuidRequest();
      break;
  }
  PlistDict reply;
  std::string error;
  // The daemon's reply dict is relayed as received, under the client's tag.
  return Exchange(daemon_.get(), std::move(request), ++daemonTag_, stop_, reply, error) &&
         ReplyDict(tag, reply);
}

bool ShareSession::Listen(uint32_t tag) {
  PlistDict result;
  std::string error;
  if (!Exchange(daemon_.get(), MakeListenRequest(), ++daemonTag_, stop_, result, error) ||
      !ReplyDict(tag, result)) {
    return false;
  }
  // A nonzero result means the daemon did not start listening; the client already has that answer,
  // and the session goes on serving requests.
  if (ResultCode(result) != 0) return true;
  // From now on the client only listens; the daemon drops one that asks
  // anything more, and so does the share.
  for (;;) {
    pollfd entries[3] = {
        {daemon_.get(), POLLIN, 0}, {client_.get(), POLLIN, 0}, {stop_.wakeFd(), POLLIN, 0}};
    // When stop_ has no wake descriptor, this wait uses the same rounds as AwaitRequest.
    const int ready = poll(entries, 3, stop_.wakeFd() < 0 ? kSocketWaitRoundMilliseconds : -1);
    if (stop_.IsSet() || (ready < 0 && errno != EINTR)) return false;
    if (ready <= 0) continue;
    if (entries[1].revents != 0) {
      char byte;
      // Peeking tells data apart from a hang-up without taking any bytes: a byte means the client
      // asked for something while listening and is noted, while an end or error closes the session
      // quietly.
      if (recv(client_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        Note("closed: a request while listening");
      }
      return false;
    }
    if (entries[0].revents == 0) continue;
    // The daemon gone: the client sees its connection end, as at a
    // daemon's restart.
    PlistDict event;
    // Events are read and relayed with tag 0, and each read must finish within requestTime; an
    // event that Shows rejects is dropped, and listening goes on.
    if (!ReadReply(daemon_.get(), 0, stop_, event, error, Clock::now() + setting_.requestTime) ||
        (Shows(event) && !ReplyDict(0, event))) {
      return false;
    }
  }
}

bool ShareSession::Shows(const PlistDict& event) {
  std::string type;
  UsbmuxdDevice device;
  event.GetString("MessageType", type);
  // Attached decides visibility: a device is shown only when it parses and the policy shares it,
  // and its id joins shown_ so that its later events pass.
  if (type == "Attached") {
    if (!ParseAttachedDevice(event, ProductIdRule::OptionalForNetwork, device) ||
        !setting_.policy.Shares(device.serial)) {
      return false;
    }
    shown_.insert(device.deviceId);
    return true;
  }
  int32_t deviceId = 0;
  // Detached and Paired pass only for ids already shown, which hides devices the client never saw
  // attach; any other message type is dropped.
  if (!event.GetInteger("DeviceID", deviceId) || shown_.count(deviceId) == 0) return false;
  if (type == "Detached") {
    // Erasing the id on Detached keeps a reused number from passing events until a new Attached
    // shows it again.
    shown_.erase(deviceId);
    return true;
  }
  return type == "Paired";
}

void ShareSession::Forward() {
  // Both sockets must be non-blocking before the forwarders run; if either cannot be switched,
  // Forward returns and Connect ends the session.
  if (!SocketSetNonBlocking(client_.get()) || !SocketSetNonBlocking(daemon_.get())) return;
  if (toClientThread_.Start(&ShareSession::ToClientThread, this, "Share Device Bytes",
                            kForwardingThreadStackSize) != 0) {
    Note("closed: no thread to forward its bytes");
    return;
  }
  // This thread moves the client's bytes to the daemon while the second thread moves the daemon's
  // bytes to the client; each calls DirectionEnded when its Run returns.
  toDevice_.Run(client_.get(), daemon_.get());
  DirectionEnded(toDevice_, toClient_);
  toClientThread_.Join();
}

void* ShareSession::ToClientThread(void* session) {
  auto* self = static_cast<ShareSession*>(session);
  self->toClient_.Run(self->daemon_.get(), self->client_.get());
  self->DirectionEnded(self->toClient_, self->toDevice_);
  return nullptr;
}

// The first direction to end tells the other how to finish, as a
// forward's connection does for a client that awaits its answer.
void ShareSession::DirectionEnded(Forwarder& ended, Forwarder& other) {
  // fetch_add returns the old count, so only the direction that ends first (old count 0) chooses
  // how the other one finishes.
  if (directionsEnded_.fetch_add(1) != 0) return;
  const FinishRule rule = FinishOther(toDevice_, toClient_, ended, ClientEnd::AwaitsAnswer);
  // The other forwarder finishes in the rule's way, by a deadline of now plus rule.within.
  other.FinishAs(rule.how, Clock::now() + rule.within);
}

}  // namespace muxbridge::cli
