/*
 * Exercises a queue and an end flag shared between threads: order, time-outs, waking and
 * visibility. The timed checks use wide margins, so a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread_tools.h"

using namespace std::chrono_literals;
using platform::CommandQueue;
using platform::EndFlag;

namespace {

TEST(ThreadTools, TakeGivesItemsInOrderAndNothingWhenEmpty) {
  // unique_ptr cannot be copied, so this compiles only while the queue moves its items in and out.
  CommandQueue<std::unique_ptr<int>> q;
  q.put(std::make_unique<int>(1));
  q.put(std::make_unique<int>(2));
  auto a = q.take(0s);
  auto b = q.take(0s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a, 1);
  EXPECT_EQ(**b, 2);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.take(50ms).has_value());
  // An empty queue must wait out its time-out; 5 ms of slack is allowed below the 50.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(ThreadTools, TakeWakesAsSoonAsAnotherThreadPuts) {
  CommandQueue<int> q;
  const auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.put(7);
  });
  auto item = q.take(10s);
  const auto waited = std::chrono::steady_clock::now() - start;
  producer.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 7);
  EXPECT_LT(waited, 5s);  // woken by the put, not by the time-out
}

TEST(ThreadTools, ManyProducersKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  CommandQueue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.put({p, i});
    });
  }
  // next[p] is the number due from producer p. Producers may interleave freely: (0,0), (1,0),
  // (0,1) passes, but (0,1) before (0,0) fails.
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto item = q.take(5s);
    ASSERT_TRUE(item) << "queue ran dry after " << n << " items";
    EXPECT_EQ(item->second, next[item->first]++);
  }
  // Joined before the last check, so no put can still be under way when the queue is found empty.
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.empty());
}

TEST(ThreadTools, EndFlagSetByOneThreadIsSeenByAnother) {
  EndFlag flag;
  EXPECT_FALSE(flag.is_set());
  std::atomic<int> passes{0};
  std::thread worker([&] {
    while (!flag.is_set()) {
      ++passes;
      std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Without this wait the flag could be set before the worker's first look, leaving passes at 0.
  // The deadline lets a worker that never runs fail the last check instead of spinning here
  // forever.
  while (passes.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  flag.set();
  worker.join();  // would hang (and time out the test) if the flag were not seen
  EXPECT_TRUE(flag.is_set());
  EXPECT_GT(passes.load(), 0);
}

}  // namespace
