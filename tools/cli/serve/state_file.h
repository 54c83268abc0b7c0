// The file that keeps the port map across restarts, and the lock that
// keeps a second serve off it. Writes are atomic (a temporary file, synced,
// renamed over it, the folder synced): a crash leaves the old map or the
// new one. Owned by the serve command; one thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_STATE_FILE_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_STATE_FILE_H_

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace muxbridge::cli::serve {

// $XDG_STATE_HOME/muxbridge/ports.json ($HOME/.local/state when unset), or
// /var/lib/muxbridge/ports.json for root.
std::string DefaultStatePath();

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Makes the folder (0700) and takes the lock beside the file (PATH.lock,
  // held while this object lives); false, with `error` saying why, when
  // another process holds it.
  bool Lock(Error& error);

  // The file's text; nothing when there is none yet. A file that cannot be
  // read is moved aside (PATH.unreadable-TIME) and `note` says so; a
  // caller that finds the text corrupt calls SetAside.
  std::optional<std::string> Read(std::string& note);
  // Renames the file to PATH.REASON-TIME; `note` says where it went.
  void SetAside(const std::string& reason, std::string& note);

  bool Write(const std::string& text, Error& error);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd lock_;
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_STATE_FILE_H_
