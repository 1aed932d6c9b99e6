// What a network change does to the relay link: bursts settle into one check,
// the check goes to the connection's phase, and the run loop's wait is cut
// short only when a dial is called for. And which rtnetlink events count as
// a change on Linux.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/relay/network_watch_linux.hpp"
#include "agent/relay/recheck.hpp"
#include "agent/timings.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using relay::Recheck;

// Each test gets its own Recheck, and the test body plays the run loop: it reports connection
// phases and changes, then calls wait().
struct RecheckFixture : ::testing::Test {
  // Declared before recheck, since members are initialised in that order and recheck is built from
  // it. The 100 ms settle time sets the scale for the sleeps and limits below.
  Timings timings = [] {
    Timings t;
    t.networkSettle = 100ms;
    return t;
  }();
  Recheck recheck{timings};
  // Atomic, because the check may run on another thread while the test polls the value.
  std::atomic<int> calls{0};
  Recheck::Check counting() {
    return [this] { ++calls; };
  }
};

TEST_F(RecheckFixture, ABurstIsOneCheckAndALaterChangeAnother) {
  recheck.connected(counting());
  for (int i = 0; i < 20; ++i) recheck.changed();
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  // Three settle times: long enough for a second check to show, had the burst caused one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recheck.checks(), 1u);
  recheck.changed();
  EXPECT_TRUE(eventually([&] { return calls == 2; }));
  EXPECT_EQ(recheck.checks(), 2u);
}

TEST_F(RecheckFixture, WithoutAConnectionAChangeCutsTheWaitShort) {
  EXPECT_FALSE(recheck.wait(50ms)) << "no change: the wait runs its course";
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    recheck.changed();
  });
  const auto from = std::chrono::steady_clock::now();
  // The change comes after about 100 ms and settles for another 100 ms, so the wait should end
  // near 200 ms. The 2 s bound leaves room for a slow machine and is still far from the full 10 s.
  EXPECT_TRUE(recheck.wait(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
  later.join();
  EXPECT_FALSE(recheck.wait(0ms)) << "one change, one dial";
  // A change between two waits is not lost.
  recheck.changed();
  // The 5 s are just an upper limit; a change made before the wait began ends it early.
  EXPECT_TRUE(recheck.wait(5s));
}

TEST_F(RecheckFixture, AConnectionUpIsCheckedAndOnlyItsFailureCallsForADial) {
  recheck.connected(counting());
  recheck.changed();
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_FALSE(recheck.wait(200ms)) << "a change alone leaves the wait alone while connected";
  // The request is remembered until a wait takes it: the first wait returns true even with no time
  // to spend, the second finds nothing left.
  recheck.redialAtOnce();
  EXPECT_TRUE(recheck.wait(0ms));
  EXPECT_FALSE(recheck.wait(0ms));
  recheck.ended();
  recheck.changed();
  EXPECT_TRUE(recheck.wait(5s));
  EXPECT_EQ(calls, 1) << "an ended connection's check is withdrawn";
}

TEST_F(RecheckFixture, AChangeDuringADialCallsForAnotherUnlessItConnects) {
  for (bool connects : {true, false}) {
    calls = 0;
    recheck.dialing(counting());
    recheck.changed();
    ASSERT_TRUE(eventually([&] { return calls == 1; }));
    if (connects) {
      // Connecting drops the dial that the change had called for. No check is needed for the rest
      // of this round, hence nullptr.
      recheck.connected(nullptr);
      EXPECT_FALSE(recheck.wait(0ms)) << "the connection came after the change";
    } else {
      recheck.ended();
      EXPECT_TRUE(recheck.wait(0ms)) << "the failed dial is followed at once";
    }
    // Brings the connecting round back to "no connection" before the next one starts. After a
    // failed dial it is a second call in a row, which has to do no harm.
    recheck.ended();
  }
}

// rtnetlink datagrams, made up as the kernel writes them.
class Datagram {
 public:
  // Appends one link message and returns the datagram, so that calls can be chained into several
  // messages. seq and pid stay 0 for an event that answers nobody's request.
  Datagram& link(std::uint16_t type, int index, unsigned flags, std::uint32_t seq = 0, std::uint32_t pid = 0) {
    ifinfomsg body{};
    body.ifi_index = index;
    body.ifi_flags = flags;
    return add(type, &body, sizeof body, seq, pid);
  }
  Datagram& other(std::uint16_t type, std::uint32_t seq = 0, std::uint32_t pid = 0) {
    rtmsg body{};  // the size of an address's or a route's header is all the watch looks at
    return add(type, &body, sizeof body, seq, pid);
  }
  // The length is consistent but small: 16 bytes of header plus 2 make 18, where a link message
  // needs 16 + 16 = 32. Reading a whole ifinfomsg would run past the message.
  Datagram& truncated(std::uint16_t type) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(2);
    h.nlmsg_type = type;
    const auto* p = reinterpret_cast<const char*>(&h);
    bytes_.insert(bytes_.end(), p, p + sizeof h);
    bytes_.resize(bytes_.size() + NLMSG_ALIGN(2));
    return *this;
  }
  // A view into the datagram's own buffer: it must not outlive the object or be kept across
  // another append.
  std::span<const char> bytes() const { return bytes_; }

 private:
  Datagram& add(std::uint16_t type, const void* body, std::size_t size, std::uint32_t seq, std::uint32_t pid) {
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(size);
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_pid = pid;
    const std::size_t at = bytes_.size();
    // nlmsg_len leaves out the padding, but the buffer grows by the aligned size, so that the next
    // message starts on a 4-byte boundary. The offset is kept rather than a pointer, as resizing
    // may move the buffer.
    bytes_.resize(at + NLMSG_SPACE(size));
    std::memcpy(bytes_.data() + at, &h, sizeof h);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body, size);
    return *this;
  }
  std::vector<char> bytes_;
};

TEST(NetlinkEventsTest, WhatCountsAsAChange) {
  constexpr unsigned up = IFF_UP | IFF_RUNNING | 0x10000;  // with carrier
  constexpr std::uint32_t port = 4242;
  relay::NetlinkEvents events;
  events.port = port;
  struct Case {
    const char* what;
    Datagram datagram;
    bool counts;
  };
  // The order matters, as one NetlinkEvents remembers each link's flags across the cases. The
  // first stores interface 2 as up without counting, so losing carrier counts once and its repeat
  // does not. Sequence 1 marks an answer to the watch only together with its own port; from port
  // 77 the flags are compared as usual, and they have changed back.
  Case cases[] = {
      {"the links as they are, answering the watch", Datagram().link(RTM_NEWLINK, 2, up, 1, port), false},
      {"a wireless driver's report, flags unchanged", Datagram().link(RTM_NEWLINK, 2, up | IFF_BROADCAST), false},
      {"carrier lost", Datagram().link(RTM_NEWLINK, 2, IFF_UP), true},
      {"the same again", Datagram().link(RTM_NEWLINK, 2, IFF_UP), false},
      {"another program's answer with sequence 1", Datagram().link(RTM_NEWLINK, 2, up, 1, 77), true},
      {"an address", Datagram().other(RTM_NEWADDR), true},
      {"an address gone", Datagram().other(RTM_DELADDR), true},
      {"a route", Datagram().other(RTM_NEWROUTE), true},
      {"a route gone", Datagram().other(RTM_DELROUTE), true},
      {"an answer to the watch", Datagram().other(RTM_NEWADDR, 1, port), false},
      {"an interface gone", Datagram().link(RTM_DELLINK, 2, 0), true},
      {"an interface never seen", Datagram().link(RTM_NEWLINK, 9, IFF_UP), true},
      {"a quiet report then an address, in one datagram",
       Datagram().link(RTM_NEWLINK, 9, IFF_UP).other(RTM_NEWADDR), true},
      {"a message too short for its header", Datagram().truncated(RTM_NEWLINK), false},
      {"nothing else", Datagram().other(NLMSG_DONE), false},
  };
  for (const Case& c : cases) EXPECT_EQ(events.take(c.datagram.bytes()), c.counts) << c.what;
}

}  // namespace
}  // namespace tvx::test
