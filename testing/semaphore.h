#ifndef MUXBRIDGE_TESTING_SEMAPHORE_H_
#define MUXBRIDGE_TESTING_SEMAPHORE_H_

#include <semaphore.h>

namespace muxbridge::testing {

// A process-private counting semaphore, for tests that hold a thread until
// they let it go. Post may be called from any thread; Wait returns only
// after a matching Post (a wait interrupted by a signal waits again), and
// the platform hooks see it as a wait of kind Semaphore. Any failure of the
// underlying primitive is fatal.
class Semaphore {
 public:
  explicit Semaphore(unsigned int initialCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait();
  void Post();

 private:
  sem_t semaphore_;
};

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_SEMAPHORE_H_
