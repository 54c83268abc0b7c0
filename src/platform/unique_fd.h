#ifndef MUXBRIDGE_PLATFORM_UNIQUE_FD_H_
#define MUXBRIDGE_PLATFORM_UNIQUE_FD_H_

namespace muxbridge {

// Sole owner of a file descriptor (a socket, a pipe end, an eventfd): closes
// it exactly once, when the owner is destroyed or given another one. Move-only;
// release() hands the descriptor to a new owner that is not a UniqueFd. Not
// thread-safe: one owner, one thread at a time (the descriptor itself may be
// used by several threads while its owner keeps it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, -1 when there is none. Still owned by this object.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor (or -1).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor held (if any), then owns `fd` (-1: none).
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_UNIQUE_FD_H_
