// The browser locator, probe and launcher, with the stand-in browser program.
#include <grp.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/chrome.hpp"
#include "agent/chrome_profile.hpp"
#include "agent/relay/browser_close.hpp"
#include "agent/relay/browser_probe.hpp"
#include "agent/relay/net.hpp"
#include "common/sys/spawn.hpp"
#include "tests/support/relay_fixture.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/fake_browser.hpp"

namespace tvx::test {
namespace {

using testserver::FakeBrowser;

class ChromeTest : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  ShortTimings shortTimings{sandbox.process().timings};
  fs::path profile() const { return sandbox.process().settings.profileDir; }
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

// The probe in both of its forms: chromeWS, which blocks its caller (the
// heartbeat's worker, a launch), and the network thread's, which sessions
// use. Both must give the same answer.
using Probe = std::optional<std::string> (*)(const AgentProcess&);
std::optional<std::string> blockingProbe(const AgentProcess& process) { return chromeWS(process); }
std::optional<std::string> networkProbe(const AgentProcess& process) {
  return boost::asio::co_spawn(net::context(), relay::probeBrowser(process), boost::asio::use_future).get();
}
const std::pair<const char*, Probe> probes[] = {{"chromeWS", blockingProbe}, {"probeBrowser", networkProbe}};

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

// An HTTP answerer on a loopback port in a child process that takes on the
// given user before it listens, so the socket is that user's. Each accepted
// connection is reported on a pipe.
class Listener {
 public:
  explicit Listener(uid_t uid) {
    int portPipe[2], reportPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(reportPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(portPipe[0]);
      ::close(reportPipe[0]);
      serve(uid, portPipe[1], reportPipe[1]);
    }
    ::close(portPipe[1]);
    ::close(reportPipe[1]);
    reports_ = reportPipe[0];
    std::uint16_t port = 0;
    if (::read(portPipe[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(portPipe[0]);
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reports_ >= 0) ::close(reports_);
  }
  std::uint16_t port() const { return port_; }
  bool connected() const {
    pollfd p{reports_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  // Only calls that are safe in the child of a threaded process.
  [[noreturn]] static void serve(uid_t uid, int portOut, int reportOut) {
    const gid_t gid = uid == 0 ? 0 : 65534;
    std::uint16_t port = 0;
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
      (void)!::write(portOut, &port, sizeof port);
      static const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 62\r\nConnection: close\r\n\r\n"
          R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})";
      for (char buf[1024];;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!::write(reportOut, "c", 1);
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, answer, sizeof answer - 1);
        ::close(c);
      }
    }
    (void)!::write(portOut, &port, sizeof port);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int reports_ = -1;
  std::uint16_t port_ = 0;
};

// A port file left by a browser that quit, its port since taken by a program
// of another user: no request goes there and a session gets a browser of its own.
TEST_F(ChromeTest, APortHeldByAnotherUsersProcessIsNoBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  Listener theirs(65534);
  if (theirs.port() == 0) GTEST_SKIP() << "this machine does not let a process change its user";
  Listener ours(::geteuid());
  ASSERT_NE(ours.port(), 0);

  writePortFile(std::to_string(ours.port()) + "\n/devtools/browser/x\n");
  EXPECT_TRUE(chromeWS(sandbox.process()).has_value());
  EXPECT_TRUE(eventually([&] { return ours.connected(); }));

  writePortFile(std::to_string(theirs.port()) + "\n/devtools/browser/x\n");
  EXPECT_FALSE(chromeWS(sandbox.process()).has_value());
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->find(":" + std::to_string(theirs.port()) + "/"), std::string::npos) << *url;
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(theirs.connected());
}

TEST_F(ChromeTest, PathPrefersTvxChromeUnchecked) {
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", "/nowhere/chrome");
  EXPECT_EQ(chromePath(sandbox.process()), "/nowhere/chrome");
}

TEST_F(ChromeTest, PathFindsTheUsersOwnChrome) {
  EXPECT_EQ(chromePath(sandbox.process()), "");
  const fs::path own = sandbox.home() / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "";
  EXPECT_EQ(chromePath(sandbox.process()), own.string());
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
  EXPECT_EQ(chromePath(sandbox.process()), (bin / "chromium-browser").string());
  put("chromium", fs::perms::owner_read);  // not executable: passed over
  EXPECT_EQ(chromePath(sandbox.process()), (bin / "chromium-browser").string());
  put("google-chrome-stable", fs::perms::owner_all);  // Chrome before Chromium
  EXPECT_EQ(chromePath(sandbox.process()), (bin / "google-chrome-stable").string());

  // The macOS places still come first, and TVX_CHROME before everything.
  const fs::path own = sandbox.home() / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "";
  EXPECT_EQ(chromePath(sandbox.process()), own.string());
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", "chromium");
  EXPECT_EQ(chromePath(sandbox.process()), "chromium");
}
#endif

// An application bundle's browser goes through Launch Services; anything
// else, and everything where Launch Services is not there, starts directly.
TEST_F(ChromeTest, BundlesOpenThroughLaunchServices) {
  const std::vector<std::string> args = {"--user-data-dir=/p", "about:blank"};
  const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  struct Case {
    std::string exe;
    bool launchServices;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {chrome, true, {"open", "-n", "-a", "/Applications/Google Chrome.app", "--args", "--user-data-dir=/p", "about:blank"}},
      {"/Users/a/Applications/Brave Browser.app/Contents/MacOS/Brave Browser", true,
       {"open", "-n", "-a", "/Users/a/Applications/Brave Browser.app", "--args", "--user-data-dir=/p", "about:blank"}},
      {chrome, false, {chrome, "--user-data-dir=/p", "about:blank"}},
      // Not a bundle's main executable: started as it is.
      {"chromium", true, {"chromium", "--user-data-dir=/p", "about:blank"}},
      {"/opt/chrome/chrome", true, {"/opt/chrome/chrome", "--user-data-dir=/p", "about:blank"}},
      {"Chromium.app/Contents/MacOS/Chromium", true, {"Chromium.app/Contents/MacOS/Chromium", "--user-data-dir=/p", "about:blank"}},
      {"/A/Chromium.app/Contents/Frameworks/helper", true,
       {"/A/Chromium.app/Contents/Frameworks/helper", "--user-data-dir=/p", "about:blank"}},
      {"/A/Chromium/Contents/MacOS/Chromium", true, {"/A/Chromium/Contents/MacOS/Chromium", "--user-data-dir=/p", "about:blank"}},
      {"/A/Chromium.app/Contents/MacOS/", true, {"/A/Chromium.app/Contents/MacOS/", "--user-data-dir=/p", "about:blank"}},
  };
  for (const auto& c : cases) {
    const BrowserStart start = browserStart(c.exe, args, c.launchServices);
    EXPECT_EQ(start.argv, c.argv) << c.exe;
    EXPECT_EQ(start.byOpen, c.argv[0] == "open") << c.exe;
  }
}

// A field of /proc/<pid>/status ("PPid", say); empty when there is none.
std::string procField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  return "";
}

TEST_F(ChromeTest, BundleStartsAsAnApplicationOfItsOwn) {
  const fs::path bundle = sandbox.home() / "Applications/Google Chrome.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_symlink(TVX_FAKE_CHROME, bundle / "Contents/MacOS/Google Chrome");
  sandbox.process().launchServices = true;  // the open stand-in plays Launch Services
  ScopedSwitch extra(sandbox.process(), "TVX_CHROME_ARGS", "--mute-audio");

  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, chromeWS(sandbox.process()).value_or(""));
  const auto opens = sandbox.tools().calls("open");
  ASSERT_EQ(opens.size(), 1u);
  std::vector<std::string> expected = {"open", "-n", "-a", bundle.string(), "--args"};
  for (auto& a : chromeArgs(sandbox.process())) expected.push_back(a);
  EXPECT_EQ(opens[0], expected);
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(std::vector(started[0].begin() + 1, started[0].end()), chromeArgs(sandbox.process()));
  // Started by the system, not the agent: neither its child nor in its group.
  const pid_t pid = std::stoi(slurp(profile() / "fake-chrome.pid"));
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  EXPECT_NE(std::stoi(procField(pid, "PPid")), ::getpid());
  ASSERT_TRUE(sandbox.tools().waitForCalls("osascript", 1));

  // Answering now: reused, no second open.
  auto again = ensureChrome(sandbox.process());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, *url);
  EXPECT_EQ(sandbox.tools().calls("open").size(), 1u);
}

// The user's own copy of the same browser already runs: without a new
// instance Launch Services would only bring that one forward and drop the
// agent's arguments (profile, port), and no DevTools port would ever appear.
TEST_F(ChromeTest, TheUsersOwnBrowserRunningDoesNotSwallowTheAgentsStart) {
  const fs::path bundle = sandbox.home() / "Applications/Google Chrome.app";
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.google.Chrome</string></dict></plist>\n";
  fs::create_symlink(TVX_FAKE_CHROME, bundle / "Contents/MacOS/Google Chrome");
  sandbox.process().launchServices = true;
  const fs::path own = sandbox.home() / "own-profile";
  SpawnOptions options;
  options.newProcessGroup = true;
  auto users = spawnProcess({(bundle / "Contents/MacOS/Google Chrome").string(), "--user-data-dir=" + own.string()},
                            options);
  ASSERT_TRUE(users);
  ASSERT_TRUE(eventually([&] { return fs::exists(own / "DevToolsActivePort"); }));

  auto url = ensureChrome(sandbox.process());
  EXPECT_TRUE(url) << url.error().text;
  EXPECT_EQ(sandbox.tools().appsLaunched(), std::vector<std::string>{bundle.string()});
  EXPECT_TRUE(sandbox.tools().appsBroughtForward().empty());
  ::kill(*users, SIGTERM);
  ::waitpid(*users, nullptr, 0);
}

TEST_F(ChromeTest, LaunchServicesFailuresAreStartErrors) {
  sandbox.process().launchServices = true;
  const std::string chrome = (sandbox.home() / "Gone.app/Contents/MacOS/Gone").string();
  ScopedSwitch path(sandbox.process(), "TVX_CHROME", chrome);
  {
    auto url = ensureChrome(sandbox.process());
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, "не удалось запустить Chrome: Unable to find application named '" +
                                    (sandbox.home() / "Gone.app").string() + "'");
  }
  {
    ScopedEnv noOpen("PATH", "/nonexistent");
    auto url = ensureChrome(sandbox.process());
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, "не удалось запустить Chrome: open: No such file or directory");
  }
  EXPECT_TRUE(sandbox.tools().notifications().empty());
  EXPECT_FALSE(fs::exists(profile() / "fake-chrome-args"));
}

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
  for (const auto& [name, probe] : probes) {
    for (const auto& c : cases) {
      writePortFile(c.text);
      const auto p = probe(sandbox.process());
      EXPECT_EQ(p.has_value(), c.found) << name << ": " << c.text;
      EXPECT_EQ(p.value_or(""), c.found ? url : "") << name << ": " << c.text;
    }
    fs::remove(profile() / "DevToolsActivePort");
    EXPECT_FALSE(probe(sandbox.process()).has_value()) << name;
  }
}

TEST_F(ChromeTest, ProbeCountsAnyAnswer) {
  FakeBrowser browser(FakeBrowser::Options{.versionStatus = 404});
  browser.writePortFile(profile());
  std::size_t asked = 0;
  for (const auto& [name, probe] : probes) {
    EXPECT_TRUE(probe(sandbox.process()).has_value()) << name;
    EXPECT_EQ(browser.versionRequests(), ++asked) << name;
  }
}

// Only the browser of the port file answers with its own endpoint: whatever
// else answers on the port (a program that took it after the browser quit,
// any HTTP server) is no browser, and a launch replaces it.
TEST_F(ChromeTest, ProbeWantsTheBrowsersOwnAnswer) {
  const std::pair<std::string, bool> bodies[] = {
      {"", true},  // the fake browser's own answer
      {"{}", false},
      {"not json", false},
      {R"({"webSocketDebuggerUrl":5})", false},
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/other"})", false},
      {R"({"webSocketDebuggerUrl":"http://127.0.0.1:1/devtools/browser/x"})", false},
      {R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})", true},
  };
  for (const auto& [body, browserAnswers] : bodies) {
    FakeBrowser::Options options;
    options.versionBody = body;
    FakeBrowser browser(options);
    writePortFile(std::to_string(browser.port()) + "\n" + (body.empty() ? browser.wsPath() : "/devtools/browser/x") +
                  "\n");
    for (const auto& [name, probe] : probes)
      EXPECT_EQ(probe(sandbox.process()).has_value(), browserAnswers) << name << ": " << body;
  }

  FakeBrowser::Options stranger;
  stranger.versionBody = "{}";
  FakeBrowser other(stranger);
  other.writePortFile(profile());
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->find(":" + std::to_string(other.port()) + "/"), std::string::npos) << *url;
  EXPECT_EQ(starts().size(), 1u) << "a browser of its own";
  killFakeChrome(profile());
}

// A browser of this user's that does not answer in time is busy, not gone:
// it is asked again until the launch's time is up, and neither its port file
// is deleted nor a second browser started on its profile.
TEST_F(ChromeTest, ABusyBrowserIsAskedAgainNeverReplaced) {
  sandbox.process().timings.chromeProbeTimeout = 100ms;
  sandbox.process().timings.chromeStartWait = 600ms;
  MuteListener busy;
  ASSERT_NE(busy.port(), 0);
  const std::string portFile = std::to_string(busy.port()) + "\n/devtools/browser/x\n";
  writePortFile(portFile);
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  const auto start = std::chrono::steady_clock::now();
  auto url = ensureChrome(sandbox.process());
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text, "Chrome не ответил за 30 секунд");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  EXPECT_EQ(slurp(profile() / "DevToolsActivePort"), portFile);
  EXPECT_FALSE(fs::exists(profile() / "fake-chrome-args")) << "no second launch";
}

// A listener that takes the connection and never answers: the probe gives up
// after its limit, on the network thread too.
TEST_F(ChromeTest, ProbeGivesUpOnASilentPort) {
  sandbox.process().timings.chromeProbeTimeout = 200ms;
  MuteListener listener;
  ASSERT_NE(listener.port(), 0);
  writePortFile(std::to_string(listener.port()) + "\n/devtools/browser/x\n");
  for (const auto& [name, probe] : probes) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe(sandbox.process()).has_value()) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << name << ": the limit holds";
  }
}

TEST_F(ChromeTest, AnsweringBrowserIsReused) {
  FakeBrowser browser;
  browser.writePortFile(profile());
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", "/nowhere/chrome");  // a start would fail
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, browser.wsUrl());
  EXPECT_TRUE(sandbox.tools().calls("osascript").empty());
}

TEST_F(ChromeTest, StalePortFileStartsANewBrowser) {
  writePortFile(deadPort() + "\n/devtools/browser/old\n");
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  ScopedSwitch extra(sandbox.process(), "TVX_CHROME_ARGS", "  --headless=new    --mute-audio ");
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(*url, chromeWS(sandbox.process()).value_or(""));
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
    ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", "/nowhere/chrome");
    auto url = ensureChrome(sandbox.process());
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().text.starts_with("не удалось запустить Chrome: ")) << url.error().text;
  }
  {
    auto url = ensureChrome(sandbox.process());  // nothing installed
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, "на Mac не установлен Google Chrome");
  }
}

TEST_F(ChromeTest, BrowserThatNeverAnswersIsLeftRunning) {
  sandbox.process().timings.chromeStartWait = 100ms;
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  ScopedEnv mode("FAKE_CHROME_MODE", "silent");
  auto url = ensureChrome(sandbox.process());
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text, "Chrome не ответил за 30 секунд");
  ASSERT_TRUE(eventually([&] { return !slurp(profile() / "fake-chrome.pid").empty(); }));
  const pid_t pid = std::stoi(slurp(profile() / "fake-chrome.pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the browser is not stopped";
  EXPECT_TRUE(sandbox.tools().calls("osascript").empty());
}

// A starting browser's port file read in the middle of its writing: the
// whole port and part of the path. The browser answers on that port, and
// its file is finished by then: the URL is the one the finished file names.
TEST_F(ChromeTest, HalfWrittenPortFileIsReadAgain) {
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  ScopedEnv mode("FAKE_CHROME_MODE", "torn");
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  const auto whole = parsePortFile(slurp(profile() / "DevToolsActivePort"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*url, devtoolsUrl(*whole));
  EXPECT_GE(whole->path.size(), std::string("/devtools/browser/").size() + 36) << "the finished file";
}

TEST_F(ChromeTest, ConcurrentCallsLaunchOnce) {
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  auto a = std::async(std::launch::async, [this] { return ensureChrome(sandbox.process()); });
  auto b = std::async(std::launch::async, [this] { return ensureChrome(sandbox.process()); });
  auto ua = a.get(), ub = b.get();
  ASSERT_TRUE(ua && ub);
  EXPECT_EQ(*ua, *ub);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(sandbox.tools().calls("osascript").size(), 1u);
  EXPECT_EQ(modeOf(profile()), 0700u) << "the launch creates the profile";
}


// The browser starts with standard input, output and error only: nothing the
// agent holds at that moment (here a file opened without close-on-exec)
// stays open in it for its whole life.
TEST_F(ChromeTest, BrowserInheritsOnlyStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  auto url = ensureChrome(sandbox.process());
  ::close(leaked);
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(slurp(profile() / "fake-chrome-fds"), "0\n1\n2\n");
}

// A probe in flight holds its socket close-on-exec, so a child started in
// that moment could not inherit it even without the spawn's own guard.
TEST_F(ChromeTest, ProbeSocketIsCloseOnExec) {
  MuteListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);
  writePortFile(std::to_string(port) + "\n/devtools/browser/x\n");

  for (const auto& [name, probe] : probes) {
    auto probing = std::async(std::launch::async, [this, probe] { return probe(sandbox.process()); });
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);  // the probe is now connected, waiting
    ASSERT_GE(accepted, 0) << name;
    int probeSockets = 0, closeOnExec = 0;
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET ||
          ntohs(peer.sin_port) != port)
        continue;
      ++probeSockets;
      if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ++closeOnExec;
    }
    ::close(accepted);
    EXPECT_FALSE(probing.get().has_value()) << name;
    EXPECT_EQ(probeSockets, 1) << name;
    EXPECT_EQ(closeOnExec, 1) << name;
  }
}


// The profile before a launch: downloads into the assistant's folder, the
// last run ended cleanly, the Home key leads to the web, everything else the
// browser keeps left as it was.
TEST(ChromeProfile, PreferencesSendDownloadsToTheAssistantsFolderAndForgetACrash) {
  const fs::path folder = "/Users/me/Downloads/Tavrix";
  const auto prefs = nlohmann::json::parse(preparedPreferences(
      R"({"profile":{"exit_type":"Crashed","exited_cleanly":false,"name":"Tavrix"},"download":{"prompt_for_download":true},"homepage":"https://x/"})",
      folder));
  EXPECT_EQ(prefs["download"]["default_directory"], folder.string());
  EXPECT_EQ(prefs["download"]["prompt_for_download"], true) << "the user's own choice stays";
  EXPECT_EQ(prefs["savefile"]["default_directory"], folder.string());
  EXPECT_EQ(prefs["profile"]["exit_type"], "Normal");
  EXPECT_EQ(prefs["profile"]["exited_cleanly"], true);
  EXPECT_EQ(prefs["profile"]["name"], "Tavrix");
  EXPECT_EQ(prefs["homepage"], "https://x/") << "a home page of the web stays";
  EXPECT_EQ(prefs["homepage_is_newtabpage"], false) << "and the Home key goes there, not to the new tab page";
  for (const char* own : {R"({"homepage":"chrome://settings/"})", R"({"homepage":""})", R"({"homepage":7})"})
    EXPECT_EQ(nlohmann::json::parse(preparedPreferences(own, folder))["homepage"], "about:blank") << own;
  for (const char* damaged : {"", "not json", "[1]", R"({"download":5})"}) {
    const auto fresh = nlohmann::json::parse(preparedPreferences(damaged, folder));
    EXPECT_EQ(fresh["download"]["default_directory"], folder.string()) << damaged;
    EXPECT_EQ(fresh["profile"]["exit_type"], "Normal") << damaged;
    EXPECT_EQ(fresh["homepage"], "about:blank") << damaged;
    EXPECT_EQ(fresh["homepage_is_newtabpage"], false) << damaged;
  }
}

TEST(ChromeProfile, TheLockNamesItsHostAndProcess) {
  const std::tuple<std::string, std::string, pid_t> cases[] = {
      {"my-mac.local-4242", "my-mac.local", 4242}, {"host-1", "host", 1}, {"a-b-c-77", "a-b-c", 77}};
  for (const auto& [target, host, pid] : cases) {
    const auto lock = parseProfileLock(target);
    ASSERT_TRUE(lock) << target;
    EXPECT_EQ(lock->host, host);
    EXPECT_EQ(lock->pid, pid);
  }
  for (const char* bad : {"", "host", "host-", "-12", "host-12x", "host-0", "host-+5"})
    EXPECT_FALSE(parseProfileLock(bad)) << bad;
}

// A lock left by a browser that no longer runs on this host is cleared and
// the browser starts; one held by a live process, or by another host, is
// left, and the launch says why.
TEST_F(ChromeTest, AStaleLockIsClearedAndALiveOrForeignOneIsLeft) {
  sandbox.process().timings.profileLockWait = 200ms;
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  fs::create_directories(profile());
  const auto lockTo = [&](const std::string& target) {
    std::error_code ignored;
    fs::remove(profile() / "SingletonLock", ignored);
    fs::create_symlink(target, profile() / "SingletonLock");
  };

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  lockTo(thisHostName() + "-" + std::to_string(gone));
  fs::create_symlink("/tmp/nowhere/SingletonSocket", profile() / "SingletonSocket");
  auto url = ensureChrome(sandbox.process());
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_FALSE(fs::exists(profile() / "SingletonSocket")) << "the lock's companions go with it";
  const auto lines = sandbox.logLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("снята блокировка профиля") != std::string::npos; }));
  killFakeChrome(profile());
  ASSERT_TRUE(eventually([&] { return !fs::is_symlink(profile() / "SingletonLock"); }));
  fs::remove(profile() / "fake-chrome-args");

  lockTo(thisHostName() + "-" + std::to_string(::getpid()));  // a live process: this one
  auto held = ensureChrome(sandbox.process());
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().text.find("открыт другим процессом"), std::string::npos) << held.error().text;
  lockTo("another-mac.local-4242");
  auto foreign = ensureChrome(sandbox.process());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text.find("«another-mac.local»"), std::string::npos) << foreign.error().text;
  EXPECT_TRUE(fs::is_symlink(profile() / "SingletonLock")) << "left as it was";
  EXPECT_FALSE(fs::exists(profile() / "fake-chrome-args")) << "no launch";
}

// Unpairing and uninstalling close the browser of the agent's profile: its
// own Browser.close first, its process group when it does not end in time.
// A browser of another profile is never touched.
TEST_F(ChromeTest, CloseBrowserAsksFirstAndEndsTheGroupWhenIgnored) {
  sandbox.process().timings.browserCloseWait = 300ms;
  ScopedSwitch chrome(sandbox.process(), "TVX_CHROME", TVX_FAKE_CHROME);
  for (const std::string mode : {"", "deaf"}) {
    ScopedEnv fakeMode("FAKE_CHROME_MODE", mode.empty() ? std::nullopt : std::optional<std::string>(mode));
    ASSERT_TRUE(ensureChrome(sandbox.process())) << mode;
    ASSERT_TRUE(eventually([&] { return !slurp(profile() / "fake-chrome.pid").empty(); }));
    const pid_t pid = std::stoi(slurp(profile() / "fake-chrome.pid"));
    const auto start = std::chrono::steady_clock::now();
    relay::closeBrowser(sandbox.process());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << mode << ": the browser is gone";
    if (mode.empty())
      EXPECT_LT(took, 300ms) << "Browser.close was enough";
    else
      EXPECT_GE(took, 300ms) << "ended after the wait";
    EXPECT_FALSE(chromeWS(sandbox.process())) << mode;
    fs::remove(profile() / "fake-chrome.pid");
  }
  EXPECT_TRUE(fs::exists(profile())) << "the profile stays";
}

TEST_F(ChromeTest, CloseBrowserLeavesOtherProfilesAlone) {
  TempDir elsewhere;
  testserver::ChildProcess other({TVX_FAKE_CHROME, "--user-data-dir=" + (elsewhere.path() / "Chrome").string()}, {},
                                 elsewhere.path() / "log");
  ASSERT_TRUE(eventually([&] { return fs::exists(elsewhere.path() / "Chrome" / "DevToolsActivePort"); }));
  relay::closeBrowser(sandbox.process());  // nothing of this profile runs
  EXPECT_FALSE(other.wait(300ms)) << "still running";
}

}  // namespace
}  // namespace tvx::test
