#include "cli/program_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/terminal_text.h"

namespace muxbridge::cli {
namespace {

// Lines that may wait for each stream: results are few and short; messages
// come in bursts, a line per connection with --verbose.
constexpr size_t kResultLines = 256;
constexpr size_t kMessageLines = 256;
// How long a stream that does not move is waited for at the end.
constexpr std::chrono::milliseconds kPatienceAtEnd{1000};

// The started output that WriteMessage goes through, if any.
std::atomic<ProgramOutput*> startedOutput{nullptr};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Opens /dev/null on each of the standard descriptors that is closed: the
// lowest free descriptor is the one being filled, as the lower ones are
// open by then.
bool FillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (IsOpen(fd)) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

ProgramOutput::~ProgramOutput() {
  ProgramOutput* self = this;
  startedOutput.compare_exchange_strong(self, nullptr);
}

bool ProgramOutput::Open(bool verbose, std::string& error) {
  std::fflush(stdout);
  if (IsOpen(STDOUT_FILENO)) {
    resultsFd_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!resultsFd_.valid()) {
      error = std::string("cannot keep standard output: ") + std::strerror(errno);
      return false;
    }
  }
  if (!FillStandardDescriptors()) {
    error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return false;
  }
  // The queues take descriptors of their own: only now.
  if (resultsFd_.valid()) results_.emplace(resultsFd_.get(), kResultLines, "lines");
  messages_.emplace(STDERR_FILENO, kMessageLines, "messages");
  if (verbose) {
    drain_.emplace([this](std::string line) { OfferMessage(line); });
    return drain_->Open(error);
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool ok = null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
  if (!ok) error = std::string("cannot redirect the library's log: ") + std::strerror(errno);
  if (null >= 0) close(null);
  return ok;
}

bool ProgramOutput::Start(const StopFlag& stop, std::string& error) {
  stop_ = &stop;
  if (!messages_->Start("Message Writer") || (results_ && !results_->Start("Result Writer")) ||
      (drain_ && !drain_->Start())) {
    error = "cannot start the threads that write the output";
    return false;
  }
  startedOutput.store(this);
  return true;
}

bool ProgramOutput::WriteResult(const std::string& line) {
  return results_ && results_->Put(PrintableText(line, Backslash::Kept), *stop_);
}

void ProgramOutput::OfferResult(const std::string& line) {
  if (results_) results_->Offer(PrintableText(line, Backslash::Kept));
}

bool ProgramOutput::FlushResults() {
  return results_ && results_->WaitUntilWritten(*stop_, std::nullopt) && !results_->failed();
}

void ProgramOutput::OfferMessage(const std::string& line) {
  if (messages_) messages_->Offer(PrintableText(line, Backslash::Kept));
}

int ProgramOutput::Close(int status) {
  if (drain_) drain_->Finish();
  const bool resultsDone = !results_ || results_->WaitUntilWritten(*stop_, kPatienceAtEnd);
  const bool messagesDone = messages_->WaitUntilWritten(*stop_, kPatienceAtEnd);
  if (!resultsDone || !messagesDone) {
    // A writer blocked for good cannot be joined, nor its queue destroyed.
    _exit(status);
  }
  startedOutput.store(nullptr);
  if (results_) results_->Finish();
  messages_->Finish();
  return status;
}

void WriteMessage(const std::string& text) {
  const std::string line = "muxbridge: " + text;
  if (ProgramOutput* output = startedOutput.load()) {
    output->OfferMessage(line);
  } else {
    // No other thread runs: the line may wait for the stream.
    WriteAll(STDERR_FILENO, PrintableText(line, Backslash::Kept) + "\n");
  }
}

}  // namespace muxbridge::cli
