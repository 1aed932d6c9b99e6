// The browser locator, probe and launcher, with the stand-in browser program.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "agent/chrome.hpp"
#include "tests/integration/relay_fixture.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::FakeBrowser;

class ChromeTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  ShortTimings shortTimings;
  fs::path profile() const { return settings().profileDir; }
  void TearDown() override { killFakeChrome(profile()); }

  void writePortFile(const std::string& text) const {
    fs::create_directories(profile());
    std::ofstream(profile() / "DevToolsActivePort", std::ios::binary) << text;
  }

  // Argument lists the stand-in browser was started with, one per start.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    std::string raw = slurp(profile() / "fake-chrome-args");
    std::vector<std::string> args;
    std::string cur;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(cur);
        cur.clear();
      } else if (raw[i] == '\n' && cur.empty()) {
        out.push_back(args);
        args.clear();
      } else {
        cur += raw[i];
      }
    }
    return out;
  }
};

// A loopback port nobody listens on.
std::string deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

TEST_F(ChromeTest, PathPrefersTvxChromeUnchecked) {
  ScopedEnv chrome("TVX_CHROME", "/nowhere/chrome");
  EXPECT_EQ(chromePath(), "/nowhere/chrome");
}

TEST_F(ChromeTest, PathFindsTheUsersOwnChrome) {
  EXPECT_EQ(chromePath(), "");
  const fs::path own = sandbox.home() / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "";
  EXPECT_EQ(chromePath(), own.string());
}

#if !defined(__APPLE__)
TEST_F(ChromeTest, PathFallsBackToTheUsualNamesOnPathOutsideMacOS) {
  const fs::path bin = sandbox.home() / "bin";
  fs::create_directories(bin / "google-chrome");  // a folder is not a program
  auto put = [&](const std::string& name, fs::perms mode) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, mode);
  };
  put("chromium-browser", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":" + sandbox.pathWithFakes());
  EXPECT_EQ(chromePath(), (bin / "chromium-browser").string());
  put("chromium", fs::perms::owner_read);  // not executable: passed over
  EXPECT_EQ(chromePath(), (bin / "chromium-browser").string());
  put("google-chrome-stable", fs::perms::owner_all);  // Chrome before Chromium
  EXPECT_EQ(chromePath(), (bin / "google-chrome-stable").string());

  // The macOS places still come first, and TVX_CHROME before everything.
  const fs::path own = sandbox.home() / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "";
  EXPECT_EQ(chromePath(), own.string());
  ScopedEnv chrome("TVX_CHROME", "chromium");
  EXPECT_EQ(chromePath(), "chromium");
}
#endif

TEST_F(ChromeTest, ProbeReadsThePortFile) {
  FakeBrowser browser;
  const std::string port = std::to_string(browser.port());
  const std::string url = "ws://127.0.0.1:" + port + browser.wsPath();
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {port + "\n" + browser.wsPath() + "\n", true},
      {"  " + port + " \r\n " + browser.wsPath() + " \r\n", true},
      {port + "\n" + browser.wsPath() + "\nignored\n", true},
      {port + "\n", false},
      {port, false},
      {"", false},
      {deadPort() + "\n" + browser.wsPath() + "\n", false},
      {"12ab\n/x\n", false},
      {"127.0.0.1:" + port + "\n/x\n", false},
      {port + "\n@127.0.0.1:" + port + browser.wsPath() + "\n", false},
  };
  for (const auto& c : cases) {
    writePortFile(c.text);
    ChromeProbe p = chromeWS();
    EXPECT_EQ(p.found, c.found) << c.text;
    EXPECT_EQ(p.url, c.found ? url : "") << c.text;
  }
  fs::remove(profile() / "DevToolsActivePort");
  EXPECT_FALSE(chromeWS().found);
}

TEST_F(ChromeTest, ProbeCountsAnyAnswer) {
  FakeBrowser browser(FakeBrowser::Options{.versionStatus = 404});
  browser.writePortFile(profile());
  EXPECT_TRUE(chromeWS().found);
  EXPECT_EQ(browser.versionRequests(), 1u);
}

TEST_F(ChromeTest, AnsweringBrowserIsReused) {
  FakeBrowser browser;
  browser.writePortFile(profile());
  ScopedEnv chrome("TVX_CHROME", "/nowhere/chrome");  // a start would fail
  auto url = ensureChrome();
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, browser.wsUrl());
  EXPECT_TRUE(sandbox.tools().calls("osascript").empty());
}

TEST_F(ChromeTest, StalePortFileStartsANewBrowser) {
  writePortFile(deadPort() + "\n/devtools/browser/old\n");
  ScopedEnv chrome("TVX_CHROME", TVX_FAKE_CHROME);
  ScopedEnv extra("TVX_CHROME_ARGS", "  --headless=new    --mute-audio ");
  auto url = ensureChrome();
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, chromeWS().url);
  EXPECT_EQ(url->find("/old"), std::string::npos);
  ASSERT_EQ(starts().size(), 1u);
  const std::vector<std::string> expected = {
      TVX_FAKE_CHROME,
      "--user-data-dir=" + profile().string(),
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "about:blank",
      "--headless=new",
      "--mute-audio",
  };
  EXPECT_EQ(starts()[0], expected);
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 1));
  EXPECT_NE(sandbox.tools().calls("osascript")[0].back().find(
                "Ассистент открыл браузер. Всё, что он делает, видно в этом окне Chrome."),
            std::string::npos);
  // Its own process group, so the agent's signals never reach it.
  const pid_t pid = std::stoi(slurp(profile() / "fake-chrome.pid"));
  EXPECT_EQ(::getpgid(pid), pid);
}

TEST_F(ChromeTest, StartErrors) {
  {
    ScopedEnv chrome("TVX_CHROME", "/nowhere/chrome");
    auto url = ensureChrome();
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().text.starts_with("не удалось запустить Chrome: ")) << url.error().text;
  }
  {
    auto url = ensureChrome();  // nothing installed
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, "на Mac не установлен Google Chrome");
  }
}

TEST_F(ChromeTest, BrowserThatNeverAnswersIsLeftRunning) {
  timings().chromeStartAttempts = 5;
  ScopedEnv chrome("TVX_CHROME", TVX_FAKE_CHROME);
  ScopedEnv mode("FAKE_CHROME_MODE", "silent");
  auto url = ensureChrome();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text, "Chrome не ответил за 30 секунд");
  ASSERT_TRUE(eventually([&] { return !slurp(profile() / "fake-chrome.pid").empty(); }));
  const pid_t pid = std::stoi(slurp(profile() / "fake-chrome.pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser is not stopped";
  EXPECT_TRUE(sandbox.tools().calls("osascript").empty());
}

TEST_F(ChromeTest, ConcurrentCallsLaunchOnce) {
  ScopedEnv chrome("TVX_CHROME", TVX_FAKE_CHROME);
  auto a = std::async(std::launch::async, ensureChrome);
  auto b = std::async(std::launch::async, ensureChrome);
  auto ua = a.get(), ub = b.get();
  ASSERT_TRUE(ua && ub);
  EXPECT_EQ(*ua, *ub);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(sandbox.tools().calls("osascript").size(), 1u);
  EXPECT_EQ(modeOf(profile()), 0700u) << "the launch creates the profile";
}

}  // namespace
}  // namespace tvx::test
