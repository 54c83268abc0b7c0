/*
 * Keeps serve's port map on disk and stops a second serve from using the same path. Lock takes a
 * non-blocking exclusive flock on a ".lock" file beside the state file, and it is the only step
 * that creates the missing folders. Read returns the file's text, or nothing when the file is
 * absent; a file it cannot read is renamed aside. Write replaces the file whole through a synced
 * temporary file and a rename.
 */
#include "cli/serve/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace muxbridge::cli::serve {
namespace {

// "a/b/c" gives "a/b", "/x" gives "/", and a bare "x" gives ".".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, the folders made 0700.
bool MakeFolders(const std::string& folder) {
  struct stat status {};
  // An existing path counts only if it is a directory, so a file in the way fails the whole chain.
  if (stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  if (folder != "/" && folder != "." && !MakeFolders(Folder(folder))) return false;
  // EEXIST covers a folder created by someone else between the stat and the mkdir.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as failure, so the loop cannot spin forever.
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string DefaultStatePath() {
  // XDG_STATE_HOME is honoured only when it is absolute.
  if (geteuid() == 0) return "/var/lib/muxbridge/ports.json";
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/muxbridge/ports.json";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/muxbridge/ports.json";
}

bool StateFile::Lock(Error& error) {
  if (!MakeFolders(Folder(path_))) {
    error = Error::FromErrno(Folder(path_));
    return false;
  }
  const std::string lockPath = path_ + ".lock";
  lock_.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) {
    error = Error::FromErrno(lockPath);
    return false;
  }
  int result;
  // Only EINTR is retried. LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of
  // waiting.
  while ((result = flock(lock_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const bool held = errno == EWOULDBLOCK;
    error = held ? Error(0, path_ + " is in use by another muxbridge serve")
                 : Error::FromErrno(lockPath);
    lock_.reset();
    return false;
  }
  return true;
}

std::optional<std::string> StateFile::Read(std::string& note) {
  UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file returns nothing and leaves `note` untouched. Any other open failure leaves ok
  // false and goes to SetAside.
  if (!fd.valid() && errno == ENOENT) return std::nullopt;
  std::string text;
  bool ok = fd.valid();
  char buffer[65536];
  while (ok) {
    const ssize_t count = read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) ok = false;
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  if (!ok) {
    // The error is captured before SetAside, whose rename can overwrite errno.
    const Error why = Error::FromErrno(path_);
    SetAside("unreadable", note);
    note = why.ToText() + "; " + note;
    return std::nullopt;
  }
  return text;
}

void StateFile::SetAside(const std::string& reason, std::string& note) {
  // The seconds since the epoch keep successive set-aside copies apart.
  const std::string aside = path_ + "." + reason + "-" + std::to_string(std::time(nullptr));
  if (rename(path_.c_str(), aside.c_str()) == 0) {
    note = "kept the old state file as " + aside + " and started a fresh one";
  } else {
    note = "cannot keep the old state file aside (" + Error::FromErrno(aside).ToText() +
           "); starting a fresh one";
  }
}

bool StateFile::Write(const std::string& text, Error& error) {
  const std::string temporary = path_ + ".tmp";
  UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // The data is synced before the rename, so the real name never points at unwritten content.
  bool ok = fd.valid() && WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
  if (ok) {
    fd.reset();
    ok = rename(temporary.c_str(), path_.c_str()) == 0;
  }
  if (!ok) {
    error = Error::FromErrno(temporary);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself lasts once the folder is synced.
  UniqueFd folder(open(Folder(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) fsync(folder.get());
  return true;
}

}  // namespace muxbridge::cli::serve
