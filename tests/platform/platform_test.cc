/*
 * Exercises the platform layer a host-facing library is built on: the start, join and rearm cycle
 * of NamedThread and the name its thread gets, UniqueFd ownership, fatal error reporting, the test
 * semaphore, and log formatting. ThreadProbe lets a test see each run of a thread's callback, the
 * name it ran under, and hold the callback until released, so a second Start can be tried while
 * the first thread still runs. The PlatformWatch hooks let a test refuse a thread start by name
 * and observe when a thread or semaphore begins to wait. Death tests match the whole fatal
 * message, including the system's error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/fatal_error.h"
#include "platform/log.h"
#include "platform/named_thread.h"
#include "platform/scheduling.h"
#include "platform/unique_fd.h"
#include "testing/log_capture.h"
#include "testing/platform_watch.h"
#include "testing/semaphore.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Shared between a test and the thread it starts; the counters are atomic because both sides read
// and write them, and the 32-byte name buffer is larger than the 16 bytes pthread_getname_np needs
// on Linux.
struct ThreadProbe {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  char name[32] = {};
};

// Records the name the thread actually runs under and counts the run, then spins until the test
// sets release, so the thread is still running when the test calls Start again.
void* RecordRun(void* data) {
  auto* probe = static_cast<ThreadProbe*>(data);
  pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
  probe->runs++;
  while (!probe->release) YieldThread();
  return nullptr;
}

TEST(NamedThreadTest, RunsCallbackAndRefusesSecondStart) {
  ThreadProbe probe;
  NamedThread thread;
  ASSERT_EQ(thread.Start(&RecordRun, &probe, "short"), 0);
  // A second Start while the first thread runs returns EBUSY and does not run the callback again,
  // as the run count of 1 later shows.
  EXPECT_EQ(thread.Start(&RecordRun, &probe, "short"), EBUSY);
  probe.release = true;
  thread.Join();
  EXPECT_EQ(probe.runs, 1);
  EXPECT_STREQ(probe.name, "short");
  // After Join the thread stays unusable until Rearm is called (see RearmOnlyAfterJoin), so Start
  // still returns EBUSY.
  EXPECT_EQ(thread.Start(&RecordRun, &probe, "short"), EBUSY) << "joined but not rearmed";
  EXPECT_EQ(probe.runs, 1);
}

TEST(NamedThreadTest, OverlongNameLeavesInheritedName) {
  ThreadProbe probe;
  probe.release = true;
  char inherited[32] = {};
  pthread_getname_np(pthread_self(), inherited, sizeof inherited);
  NamedThread thread;
  // The name is 27 bytes, more than the 15 the system keeps, so naming the thread fails and it
  // keeps the name it inherited from this thread; the return of Start is not checked here.
  thread.Start(&RecordRun, &probe, "Usbmuxd Proxy Instance 8080");
  thread.Join();
  EXPECT_STREQ(probe.name, inherited);
}

TEST(NamedThreadTest, JoinAfterCallbackReturnedAndJoinTwice) {
  ThreadProbe probe;
  probe.release = true;
  NamedThread thread;
  // Join on a thread never started returns at once; the two joins further down show a second Join
  // after a finished one also returns.
  thread.Join();  // never started: returns at once
  thread.Start(&RecordRun, &probe, "t");
  ASSERT_TRUE(testing::WaitUntil([&] { return probe.runs == 1; }));
  thread.Join();
  thread.Join();
}

TEST(NamedThreadTest, RearmOnlyAfterJoin) {
  ThreadProbe probe;
  NamedThread thread;
  thread.Start(&RecordRun, &probe, "t");
  // Rearm refuses while the thread is started and not yet joined, and only after Join lets Start
  // run the callback a second time (runs reaches 2).
  EXPECT_FALSE(thread.Rearm());
  probe.release = true;
  thread.Join();
  EXPECT_TRUE(thread.Rearm());
  ASSERT_EQ(thread.Start(&RecordRun, &probe, "t"), 0);
  thread.Join();
  EXPECT_EQ(probe.runs, 2);
}

struct SelfJoin {
  NamedThread thread;
  std::atomic<bool> started{false};
};

void* JoinItself(void* data) {
  auto* self = static_cast<SelfJoin*>(data);
  while (!self->started) YieldThread();
  self->thread.Join();
  return nullptr;
}

// A join that cannot wait (here the thread would wait for itself) must not
// return as if the thread had ended: its owner would free what it still uses.
// The platform hooks see a NamedThread under its whole name (longer than
// the system keeps), and a start they refuse creates nothing.
TEST(NamedThreadTest, HooksSeeTheWholeNameAndCanRefuseAStart) {
  testing::PlatformWatch& watch = testing::PlatformWatch::Get();
  const std::string name = "A Thread Name Longer Than Fifteen Bytes";
  testing::Semaphore release(0);
  NamedThread thread;
  // The hook refuses the first start under this exact full name; the second Start goes through.
  watch.FailThreadStarts(name, 1);
  auto waitForRelease = [](void* semaphore) -> void* {
    static_cast<testing::Semaphore*>(semaphore)->Wait();
    return nullptr;
  };
  // A refused start returns EAGAIN and leaves started() false, so nothing waits on the semaphore
  // and no Join is needed for it.
  EXPECT_EQ(thread.Start(waitForRelease, &release, name), EAGAIN);
  EXPECT_FALSE(thread.started());
  EXPECT_EQ(thread.Start(waitForRelease, &release, name), 0);
  // The watch reports the wait under the full name, though the system keeps only its first 15
  // bytes.
  EXPECT_TRUE(watch.WaitUntilWaiting(name, WaitKind::Semaphore));
  release.Post();
  thread.Join();
  EXPECT_FALSE(watch.IsWaiting(name, WaitKind::Semaphore));
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
  auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int first = -1;
  {
    UniqueFd owner(fds[0]);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    first = moved.get();
    // Move-assignment closes the descriptor held before and takes the new one, which the isOpen
    // check on `first` confirms.
    moved = UniqueFd(fds[1]);  // closes the first, owns the second
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(moved.release(), fds[1]);
  }
  EXPECT_TRUE(isOpen(fds[1])) << "released, so not closed";
  // After release nothing owns fds[1]; this temporary takes it and reset closes it.
  UniqueFd(fds[1]).reset();
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(NamedThreadDeathTest, FailingJoinIsFatal) {
  // pthread_join on the calling thread fails with EDEADLK, whose system text is "Resource deadlock
  // avoided"; Join must abort with it rather than return as if the thread had ended.
  EXPECT_DEATH(
      {
        SelfJoin self;
        self.thread.Start(&JoinItself, &self, "t");
        self.started = true;
        self.thread.Join();
      },
      "^Fatal error: Resource deadlock avoided\n");
}

TEST(SemaphoreTest, CountsPostsAcrossThreads) {
  testing::Semaphore semaphore(0);
  std::atomic<int> passed{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      semaphore.Wait();
      passed++;
    }
  });
  semaphore.Post();
  semaphore.Post();
  ASSERT_TRUE(testing::WaitUntil([&] { return passed == 2; }));
  // This only checks that no third wait got through at this moment; it cannot prove the waiter is
  // blocked.
  EXPECT_EQ(passed, 2) << "a third wait must block until a third post";
  semaphore.Post();
  waiter.join();
  EXPECT_EQ(passed, 3);
}

void IgnoreSignal(int) {}

TEST(SemaphoreTest, InterruptedWaitWaitsAgain) {
  struct sigaction action {};
  action.sa_handler = &IgnoreSignal;  // no SA_RESTART: sem_wait fails with EINTR
  sigaction(SIGUSR1, &action, nullptr);
  testing::Semaphore semaphore(0);
  std::atomic<bool> done{false};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = gettid();
    semaphore.Wait();
    done = true;
  });
  // Each wait the semaphore begins is told to the watch: signal until the
  // waiter has begun three more, each after a wait the signal ended.
  ASSERT_TRUE(testing::WaitUntil([&] { return waiterTid != 0; }));
  testing::PlatformWatch& watch = testing::PlatformWatch::Get();
  ASSERT_TRUE(testing::WaitUntil([&] {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    // Each signal ends one wait with EINTR and Wait begins another; four begun waits are the first
    // plus three restarts.
    return watch.WaitsBegun(waiterTid) >= 4;
  }));
  // The waiter has not returned, so an interrupted Wait did not count as a post.
  EXPECT_FALSE(done);
  semaphore.Post();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(FatalErrorDeathTest, ReportsTheSystemErrorAndAborts) {
  // EBUSY's system text is "Device or resource busy"; the anchored pattern requires the message to
  // start the output and end with a newline.
  EXPECT_DEATH(FatalIfFailed(EBUSY), "^Fatal error: Device or resource busy\n");
  FatalIfFailed(0);  // success returns
}

TEST(LogTest, FormsAndIntToString) {
  testing::LogCapture log;
  // LogLine puts the prefix before the formatted text while LogRaw writes the format as given, so
  // the prefixed line and the raw line come out with the same "[usbmuxd] " start.
  LogLine(kUsbmuxdLogPrefix, "Attached: %d %s\n", -3, "S");
  LogLine(kProxyLogPrefix, "Connected to device\n");
  LogRaw("[usbmuxd] Error: %s\n", "");
  EXPECT_EQ(log.Text(),
            "[usbmuxd] Attached: -3 S\n[proxy] Connected to device\n[usbmuxd] Error: \n");
  EXPECT_EQ(IntToString(0), "0");
  // INT_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int; printing it must
  // not overflow when the sign is taken off.
  EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(IntToString(65535), "65535");
}

TEST(LogTest, LinesFromTwoThreadsNeverInterleave) {
  testing::LogCapture log;
  // Two threads each write 200 lines of 3000 bytes; 400 whole lines, each all 'a' or all 'b',
  // means each LogLine call reaches the log in one piece.
  std::string a(3000, 'a'), b(3000, 'b');
  auto writer = [](const std::string* text) {
    for (int i = 0; i < 200; ++i) LogLine(kProxyLogPrefix, "%s\n", text->c_str());
  };
  std::thread first(writer, &a), second(writer, &b);
  first.join();
  second.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line == "[proxy] " + a || line == "[proxy] " + b);
  }
}

}  // namespace
}  // namespace muxbridge
