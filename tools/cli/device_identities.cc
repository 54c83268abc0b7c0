#include "cli/device_identities.h"

#include <list>
#include <string>

#include "platform/named_thread.h"
#include "usbmux/lockdown_client.h"

namespace muxbridge::cli {
namespace {

// One device's question, on a thread of its own.
struct Question {
  std::string serial;
  UsbmuxdAddress address;
  int32_t deviceId = 0;
  std::chrono::steady_clock::time_point deadline;
  const StopFlag* stop = nullptr;
  DeviceIdentity identity;
  bool answered = false;
  NamedThread thread;

  static void* Ask(void* self) {
    auto* question = static_cast<Question*>(self);
    Error error;
    question->answered = ReadDeviceIdentity(question->address, question->deviceId, *question->stop,
                                            question->deadline, question->identity, error);
    return nullptr;
  }
};

}  // namespace

Identities ReadIdentities(const UsbmuxdAddress& address, const DeviceTable& table,
                          const StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + kIdentityTime;
  // A list: each question stays where its thread was given it.
  std::list<Question> questions;
  for (const auto& [serial, entry] : table) {
    Question& question = questions.emplace_back();
    question.serial = serial;
    question.address = address;
    question.deviceId = entry.deviceId;
    question.deadline = deadline;
    question.stop = &stop;
    // A device whose thread cannot start keeps its row without details.
    question.thread.Start(&Question::Ask, &question, "Device Identity");
  }
  Identities identities;
  for (Question& question : questions) {
    question.thread.Join();
    if (question.answered) identities.emplace(question.serial, question.identity);
  }
  return identities;
}

}  // namespace muxbridge::cli
