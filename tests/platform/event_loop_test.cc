#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/wake_event.h"
#include "testing/wait.h"

namespace muxbridge {
namespace {

using std::chrono::milliseconds;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

// A loop run on a thread of its own until the test ends.
class RunningLoop {
 public:
  RunningLoop() : thread_([this] { loop.Run(); }) {}
  ~RunningLoop() {
    loop.Quit();
    thread_.join();
  }
  // Runs `task` on the loop thread and waits for it.
  void OnLoop(std::function<void()> task) {
    std::atomic<bool> done{false};
    loop.Post([&] {
      task();
      done = true;
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return done.load(); }));
  }
  EventLoop loop;

 private:
  std::thread thread_;
};

TEST(EventLoopTest, WatchSeesReadableUntilDrainedAndChangeSwitchesItOff) {
  SocketPair pair;  // outlives the loop's watch on it
  RunningLoop running;
  std::atomic<int> calls{0};
  EventLoop::Id watch = 0;
  running.OnLoop([&] {
    watch = running.loop.Watch(pair.a.get(), EPOLLIN, [&](uint32_t events) {
      EXPECT_TRUE(events & EPOLLIN);
      char byte;
      if (read(pair.a.get(), &byte, 1) == 1) ++calls;
    });
  });
  ASSERT_NE(watch, 0u);
  ASSERT_EQ(write(pair.b.get(), "xy", 2), 2);
  ASSERT_TRUE(testing::WaitUntil([&] { return calls == 2; }));
  running.OnLoop([&] { EXPECT_TRUE(running.loop.Change(watch, 0)); });
  ASSERT_EQ(write(pair.b.get(), "z", 1), 1);
  running.OnLoop([] {});  // a full round after the byte came
  EXPECT_EQ(calls, 2);
  running.OnLoop([&] {
    running.loop.Unwatch(watch);
    EXPECT_EQ(running.loop.watchCount(), 0u);
    EXPECT_FALSE(running.loop.Change(watch, EPOLLIN));
  });
}

// Two descriptors ready in one round: the first callback removes the
// second's watch (a connection closing its other side), which then must
// not be called.
TEST(EventLoopTest, WatchRemovedByAnEarlierCallbackOfTheRoundIsNotCalled) {
  SocketPair first, second;
  RunningLoop running;
  std::atomic<int> calls{0};
  EventLoop::Id ids[2] = {0, 0};
  running.OnLoop([&] {
    const auto callback = [&](uint32_t) {
      ++calls;
      running.loop.Unwatch(ids[0]);
      running.loop.Unwatch(ids[1]);
    };
    ids[0] = running.loop.Watch(first.a.get(), EPOLLIN, callback);
    ids[1] = running.loop.Watch(second.a.get(), EPOLLIN, callback);
  });
  ASSERT_EQ(write(first.b.get(), "x", 1), 1);
  ASSERT_EQ(write(second.b.get(), "x", 1), 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return calls >= 1; }));
  running.OnLoop([] {});
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, TimersRunInDueOrderAndCancelledOnesNever) {
  RunningLoop running;
  std::vector<int> order;
  std::atomic<bool> last{false};
  running.OnLoop([&] {
    const auto now = EventLoop::Clock::now();
    running.loop.At(now + milliseconds(20), [&] { order.push_back(2); });
    running.loop.At(now + milliseconds(5), [&] { order.push_back(1); });
    const EventLoop::Id cancelled =
        running.loop.At(now + milliseconds(10), [&] { order.push_back(99); });
    running.loop.Cancel(cancelled);
    // A timer that cancels a later one, and sets one of its own.
    EventLoop::Id later = running.loop.At(now + milliseconds(40), [&] { order.push_back(98); });
    running.loop.At(now + milliseconds(30), [&, later] {
      running.loop.Cancel(later);
      running.loop.After(milliseconds(0), [&] {
        order.push_back(3);
        last = true;
      });
    });
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return last.load(); }));
  running.OnLoop([&] {
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(running.loop.timerCount(), 0u);
  });
}

TEST(EventLoopTest, PostedTasksRunInOrderFromManyThreads) {
  RunningLoop running;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<int> seen[kThreads];
  std::atomic<int> total{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        running.loop.Post([&, t, i] {
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return total == kThreads * kEach; }));
  running.OnLoop([&] {
    for (const std::vector<int>& each : seen) {
      ASSERT_EQ(each.size(), static_cast<size_t>(kEach));
      EXPECT_TRUE(std::is_sorted(each.begin(), each.end()));
    }
  });
}

TEST(EventLoopTest, QuitEndsRunAndLaterPostsAreDropped) {
  EventLoop loop;
  ASSERT_FALSE(loop.error());
  std::atomic<int> ran{0};
  loop.Post([&] { ++ran; });
  loop.Post([&] { loop.Quit(); });
  loop.Post([&] { ++ran; });  // same batch: still run
  std::thread thread([&] { loop.Run(); });
  thread.join();
  EXPECT_EQ(ran, 2);
  loop.Post([&] { ++ran; });
  loop.Quit();
  loop.Run();  // returns at once: quit stays asked
  EXPECT_EQ(ran, 2);
}

TEST(EventLoopTest, HangUpIsReportedToAReadWatch) {
  SocketPair pair;  // outlives the loop's watch on it
  RunningLoop running;
  std::atomic<uint32_t> seen{0};
  running.OnLoop([&] {
    running.loop.Watch(pair.a.get(), EPOLLIN | EPOLLRDHUP, [&](uint32_t events) {
      running.loop.Unwatch(1);  // the only watch: id 1
      seen = events;
    });
  });
  pair.b.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return seen.load() != 0; }));
  EXPECT_TRUE(seen & (EPOLLRDHUP | EPOLLHUP));
}

// epoll reports a hang-up whatever the mask: a watch switched to no events
// must not be called for it (round after round), and is again once it asks.
TEST(EventLoopTest, WatchOnNoEventsIsNotCalledForAHangUpUntilItAsksAgain) {
  SocketPair pair;
  EventLoop loop;
  int calls = 0;
  uint32_t seen = 0;
  EventLoop::Id watch = 0;
  watch = loop.Watch(pair.a.get(), EPOLLIN, [&](uint32_t events) {
    ++calls;
    seen = events;
    loop.Unwatch(watch);
  });
  ASSERT_NE(watch, 0u);
  ASSERT_TRUE(loop.Change(watch, 0));
  pair.b.reset();
  // The hang-up is ready before the first wait; a timer due at once quits
  // after the events of that round.
  loop.After(milliseconds(0), [&] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(calls, 0);

  EventLoop again;
  int count = 0;
  const EventLoop::Id off = again.Watch(pair.a.get(), 0, [&](uint32_t) { ++count; });
  ASSERT_NE(off, 0u) << "a watch may start with no events";
  again.After(milliseconds(0), [&] {
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(again.Change(off, EPOLLIN));
    again.After(milliseconds(0), [&] { again.Quit(); });
  });
  again.Run();
  EXPECT_GE(count, 1) << "back in epoll, the hang-up is seen";
  again.Unwatch(off);
  EXPECT_EQ(again.watchCount(), 0u);
}

}  // namespace
}  // namespace muxbridge
