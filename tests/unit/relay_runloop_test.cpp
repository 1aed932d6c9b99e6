// The run loop's pieces: waits between attempts, the log trim, the parent
// channel's framing, and the control channel's message encoding and headers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent/chrome.hpp"
#include "agent/program/parent.hpp"
#include "agent/relay/control.hpp"
#include "agent/relay/hdr.hpp"
#include "agent/program/runloop.hpp"
#include "agent/timings.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The argument is how long the last attempt ran, and the result is the wait before the next one.
// The object carries the doubling from call to call, so the order of these expectations matters.
TEST(RetryDelayTest, DoublesToSixtyFourAndResetsAfterALongAttempt) {
  const Timings timings;
  RetryDelay delay(timings);
  const milliseconds growing[] = {2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s};
  for (milliseconds expected : growing) EXPECT_EQ(delay.next(1s), expected);
  // The reset gives 2 s even from the 64 s ceiling, and the two calls after it go on from there
  // with 4 s and 8 s.
  EXPECT_EQ(delay.next(61s), 2s) << "an attempt over 60 s starts the waits over";
  EXPECT_EQ(delay.next(59s), 4s) << "one of 59 s continues the doubling";
  EXPECT_EQ(delay.next(60s), 8s) << "exactly 60 s is not longer than 60 s";
}

TEST(RetryDelayTest, RestartGoesBackToTheFirstWait) {
  const Timings timings;
  RetryDelay delay(timings);
  for (int i = 0; i < 7; ++i) delay.next(1s);
  delay.restart();
  EXPECT_EQ(delay.next(1s), 2s);
  EXPECT_EQ(delay.next(1s), 4s) << "and grows again from there";
}

TEST(RetryDelayTest, JitterStaysBelowOneSecond) {
  const Timings timings;
  bool varied = false;
  const milliseconds first = retryJitter(timings);
  for (int i = 0; i < 200; ++i) {
    const milliseconds j = retryJitter(timings);
    EXPECT_GE(j, 0ms);
    EXPECT_LE(j, 999ms);
    // One draw that differs from the first is enough; nothing is claimed about the distribution.
    varied |= j != first;
  }
  EXPECT_TRUE(varied);
}

TEST(TrimLogTest, EmptiesOnlyAboveTwoMebibytes) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  std::ofstream(log) << "";
  // resize_file sets the exact size without writing 2 MiB, so the limit itself and one byte above
  // it can be told apart.
  fs::resize_file(log, logTrimBytes);
  trimLog(log);
  EXPECT_EQ(fs::file_size(log), logTrimBytes);
  fs::resize_file(log, logTrimBytes + 1);
  trimLog(log);
  EXPECT_EQ(fs::file_size(log), 0u);
  trimLog(dir.path() / "missing.log");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.log"));
}

TEST(TrimLogTest, ALinkInTheLogsPlaceIsNotFollowedAndIsLogged) {
  AgentSandbox sandbox;
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  // One byte over the limit, so the target would be emptied if the link were followed.
  fs::resize_file(victim, logTrimBytes + 1);
  fs::create_symlink(victim, dir.path() / "agent.log");
  trimLog(dir.path() / "agent.log");
  EXPECT_EQ(fs::file_size(victim), logTrimBytes + 1);
  ASSERT_EQ(sandbox.logLines().size(), 1u);
  EXPECT_EQ(sandbox.logLines()[0].rfind("agent.log: ", 0), 0u);
}

// The log stays bounded while the agent runs, behind a writer that appends
// (the application, launchd) and one that does not (a shell's "2>"), which
// must not leave a hole the size of what was cut.
TEST(TrimLogTest, WatchedLogStaysBoundedWhileTheAgentWrites) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  const int saved = ::dup(STDERR_FILENO);
  const std::string item(1000, 'x');
  for (const bool append : {true, false}) {
    // Without O_APPEND the descriptor keeps its offset when the file is emptied, and the next
    // write would land there, leaving zero bytes before it. The search for '\0' below looks for
    // that gap.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (append ? O_APPEND : 0), 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    watchLogSize(log);
    std::uintmax_t largest = 0;
    for (int i = 0; i < 3000; ++i) {  // about 3 MB of lines
      logLine({item});
      largest = std::max(largest, fs::file_size(log));
    }
    watchLogSize({});
    ::dup2(saved, STDERR_FILENO);
    // The size may pass the limit by one check interval plus the lines around it. Each line is
    // about 1021 bytes with its date, so 3000 of them are sure to cross 2 MiB.
    EXPECT_LE(largest, logTrimBytes + logCheckBytes + 2 * item.size()) << append;
    EXPECT_LT(fs::file_size(log), largest) << "emptied once on the way";
    EXPECT_EQ(slurp(log).find('\0'), std::string::npos) << "no hole at the start: " << append;
  }
  ::close(saved);
}

struct LinesResult {
  std::vector<std::string> lines;
  bool ended;
};

// Runs readParentLines on a real pipe. The writer needs its own thread, since a pipe holds less
// than the longest inputs and a single thread would block in write before reading began.
LinesResult feed(const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      // write may take only part of the data, so the rest is offered again. It fails once the read
      // end is closed, which ends the loop.
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  LinesResult r;
  r.ended = readParentLines(fds[0], [&](std::string_view line) { r.lines.emplace_back(line); });
  ::close(fds[0]);
  // Joining comes after the read end is closed: a writer still blocked on an overlong input would
  // otherwise never return.
  writer.join();
  return r;
}

// ended is true when the input ran out and false when a line broke the limit. Lines before the
// overlong one are still delivered, nothing after it is, and a last line without a line feed
// counts.
TEST(ParentLinesTest, Framing) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool ended;
  };
  // The limit of 65536 counts raw bytes before trimming. With "\r\n" the same text makes 65537 and
  // is refused, although its trimmed form would fit.
  const std::string longest(65535, 'a');  // with its line feed exactly the limit
  const Case cases[] = {
      {"pause\nresume\n", {"pause", "resume"}, true},
      {"  pause \r\n\tquit\t\n", {"pause", "quit"}, true},
      {"\n\nresume", {"", "", "resume"}, true},
      {"", {}, true},
      {longest + "\npause\n", {longest, "pause"}, true},
      {longest + "\r\npause\n", {}, false},
      {std::string(65536, 'b'), {}, false},
      {"pause\n" + std::string(70000, 'c') + "\nquit\n", {"pause"}, false},
  };
  for (const auto& c : cases) {
    auto r = feed(c.input);
    EXPECT_EQ(r.lines, c.lines) << c.input.substr(0, 40);
    EXPECT_EQ(r.ended, c.ended) << c.input.substr(0, 40);
  }
}

TEST(ControlEncodingTest, CompactSortedWithLineFeed) {
  EXPECT_EQ(relay::encodeMessage({{"op", "status"}, {"chrome", true}}), "{\"chrome\":true,\"op\":\"status\"}\n");
  EXPECT_EQ(relay::encodeMessage({{"op", "set_paused"}, {"paused", false}}),
            "{\"op\":\"set_paused\",\"paused\":false}\n");
  EXPECT_EQ(relay::encodeMessage({{"op", "<&>"}}), "{\"op\":\"\\u003c\\u0026\\u003e\"}\n");
}

TEST(ControlEncodingTest, Headers) {
  const auto h = relay::hdr(Config{"secret-token", "ws://relay", "Mac"});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"Authorization", "Bearer secret-token"}));
  EXPECT_EQ(h[1].first, "X-Agent-Version");
#if defined(__x86_64__)
  EXPECT_EQ(h[1].second, "0.4.1/amd64");
#endif
}

// Lines after the second are ignored. One line alone, or only blanks, gives no result.
TEST(PortFileTest, TwoTrimmedLines) {
  const auto p = parsePortFile(" 9222 \r\n /devtools/browser/x \r\nmore\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, "9222");
  EXPECT_EQ(p->path, "/devtools/browser/x");
  EXPECT_FALSE(parsePortFile("9222\n"));
  EXPECT_FALSE(parsePortFile("   \n  "));
}

}  // namespace
}  // namespace tvx::test
