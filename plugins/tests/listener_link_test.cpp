// The listener link against a scripted platform: a clock the test moves, a listener window that
// can be missing, replaced, gone during a send or too slow to answer.
#include <gtest/gtest.h>

#include <vector>

#include "listener_link.h"

namespace {

using namespace orvane::plugins;

struct FakePlatform : LinkPlatform {
  std::uintptr_t listener = 0;       // what a search finds
  std::vector<std::uintptr_t> alive; // windows that exist
  SendResult next = SendResult::Delivered;
  std::uint32_t clock = 1000;
  std::uint32_t sendCostMs = 0;      // the clock moves this much during a send
  int searches = 0;
  std::vector<std::uintptr_t> sentTo;

  std::uintptr_t findListener() override {
    ++searches;
    return listener;
  }
  bool isWindow(std::uintptr_t w) override {
    for (auto a : alive)
      if (a == w) return true;
    return false;
  }
  SendResult send(std::uintptr_t w, const ListenerMessage&) override {
    sentTo.push_back(w);
    clock += sendCostMs;
    return next;
  }
  std::uint32_t nowMs() override { return clock; }
  void appear(std::uintptr_t w) {
    listener = w;
    alive.push_back(w);
  }
  void vanish() {
    listener = 0;
    alive.clear();
  }
};

const unsigned char kBytes[1152] = {};
const ListenerMessage kPacket{ListenerMessage::Kind::Packet, kBytes, sizeof kBytes};

TEST(ListenerLink, SearchesAtMostOncePerIntervalWhileMissing) {
  FakePlatform p;
  ListenerLink link(p);
  // 70 frames a second for one second without a listener.
  for (int frame = 0; frame < 70; ++frame, p.clock += 14) EXPECT_EQ(link.deliver(kPacket), Delivery::NoListener);
  EXPECT_EQ(p.searches, 5);  // 980 ms of frames, one search per 200 ms
  EXPECT_TRUE(p.sentTo.empty());

  // The listener appears: found at the first search due, within one interval.
  p.appear(7);
  int framesUntilFound = 0;
  while (link.deliver(kPacket) != Delivery::Sent) {
    p.clock += 14;
    ASSERT_LT(++framesUntilFound, 20);
  }
  EXPECT_LE(framesUntilFound * 14, static_cast<int>(kLookupIntervalMs));
  // Remembered: no further searches, each frame checked and sent.
  const int searches = p.searches;
  for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(link.deliver(kPacket), Delivery::Sent);
  EXPECT_EQ(p.searches, searches);
  EXPECT_EQ(p.sentTo, std::vector<std::uintptr_t>(11, 7));
}

TEST(ListenerLink, AClosedWindowIsNeverSentToAndANewOneIsFound) {
  FakePlatform p;
  ListenerLink link(p);
  p.appear(7);
  ASSERT_EQ(link.deliver(kPacket), Delivery::Sent);
  p.vanish();
  p.clock += 14;
  EXPECT_EQ(link.deliver(kPacket), Delivery::NoListener);  // checked before use: not sent to
  p.appear(9);
  for (int i = 0; i < 20 && link.deliver(kPacket) != Delivery::Sent; ++i) p.clock += 14;
  EXPECT_EQ(p.sentTo, (std::vector<std::uintptr_t>{7, 9}));
  EXPECT_EQ(link.window(), 9u);
}

TEST(ListenerLink, WindowGoneDuringTheSendIsLookedUpAgainLater) {
  FakePlatform p;
  ListenerLink link(p);
  p.appear(7);
  p.next = SendResult::Gone;
  EXPECT_EQ(link.deliver(kPacket), Delivery::Gone);
  EXPECT_EQ(link.window(), 0u);
  p.next = SendResult::Delivered;
  const int searches = p.searches;
  EXPECT_EQ(link.deliver(kPacket), Delivery::NoListener) << "no search right after a failure";
  EXPECT_EQ(p.searches, searches);
  p.clock += kLookupIntervalMs;
  EXPECT_EQ(link.deliver(kPacket), Delivery::Sent);
}

TEST(ListenerLink, AListenerThatStopsAnsweringCostsOneBoundedWaitPerQuietPeriod) {
  FakePlatform p;
  ListenerLink link(p);
  p.appear(7);
  ASSERT_EQ(link.deliver(kPacket), Delivery::Sent);
  p.next = SendResult::TimedOut;
  p.sendCostMs = kSendTimeoutMs;
  int waits = 0;
  // One second of frames at 70 per second while the listener hangs.
  for (int frame = 0; frame < 70; ++frame, p.clock += 14) {
    const Delivery d = link.deliver(kPacket);
    EXPECT_TRUE(d == Delivery::TimedOut || d == Delivery::Quiet);
    waits += d == Delivery::TimedOut;
  }
  EXPECT_LE(waits, 1000 / static_cast<int>(kQuietAfterTimeoutMs) + 1);
  EXPECT_GE(waits, 2);
  EXPECT_EQ(link.timeouts(), static_cast<std::uint64_t>(waits));
  // It answers again: packets resume once the quiet period is over, to the same window.
  p.next = SendResult::Delivered;
  p.sendCostMs = 0;
  p.clock += kQuietAfterTimeoutMs;
  EXPECT_EQ(link.deliver(kPacket), Delivery::Sent);
  EXPECT_EQ(p.sentTo.back(), 7u);
}

TEST(ListenerLink, ForcedMessageIgnoresQuietPeriodAndSearchInterval) {
  FakePlatform p;
  ListenerLink link(p);
  p.appear(7);
  p.next = SendResult::TimedOut;
  ASSERT_EQ(link.deliver(kPacket), Delivery::TimedOut);
  p.next = SendResult::Delivered;
  const ListenerMessage clear{ListenerMessage::Kind::Clear, nullptr, 0};
  EXPECT_EQ(link.deliver(kPacket), Delivery::Quiet);
  EXPECT_EQ(link.deliver(clear, true), Delivery::Sent);

  ListenerLink fresh(p);
  p.vanish();
  EXPECT_EQ(fresh.deliver(kPacket), Delivery::NoListener);
  p.appear(8);
  EXPECT_EQ(fresh.deliver(clear, true), Delivery::Sent) << "the last message searches at once";
}

TEST(ListenerLink, TickWrapsAround) {
  FakePlatform p;
  p.clock = 0xFFFFFFF0u;
  ListenerLink link(p);
  EXPECT_EQ(link.deliver(kPacket), Delivery::NoListener);
  p.appear(7);
  p.clock += 100;  // wrapped past zero; still within the interval
  EXPECT_EQ(link.deliver(kPacket), Delivery::NoListener);
  p.clock += kLookupIntervalMs;
  EXPECT_EQ(link.deliver(kPacket), Delivery::Sent);
}

}  // namespace
