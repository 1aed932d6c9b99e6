// The system-tool stand-ins where they model more than an answer: open(1)
// with a copy of the application already running, and its wait for Launch
// Services.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;

class OpenStandIn : public ::testing::Test {
 protected:
  TempDir dir;
  FakeTools tools{dir.path() / "fakes"};

  ~OpenStandIn() override {
    for (const auto& start : starts()) ::kill(std::stoi(start.substr(0, start.find(' '))), SIGKILL);
  }

  // An application bundle whose program notes "<pid> <arguments>" and runs until ended.
  fs::path makeApp(const std::string& name, const std::string& identifier) const {
    const fs::path app = dir.path() / "Applications" / (name + ".app");
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/Info.plist") << "<plist><dict>\n  <key>CFBundleIdentifier</key>\n  <string>"
                                               << identifier << "</string>\n</dict></plist>\n";
    const fs::path exe = app / "Contents/MacOS" / name;
    std::ofstream(exe) << "#!/bin/sh\necho \"$$ $*\" >> '" << (dir.path() / "starts").string()
                       << "'\nwhile sleep 0.05; do :; done\n";
    fs::permissions(exe, fs::perms::owner_all);
    return app;
  }
  ProgramRun open(std::vector<std::string> args, const fs::path& fakeDir) const {
    args.insert(args.begin(), (tools.bin() / "open").string());
    return runProgram(args, {{"TVX_FAKE_DIR", fakeDir.string()}});
  }
  ProgramRun open(std::vector<std::string> args) const { return open(std::move(args), tools.dir()); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(dir.path() / "starts"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // The arguments each start got, once as many have started.
  std::vector<std::string> startArguments(std::size_t count) const {
    EXPECT_TRUE(eventually([&] { return starts().size() >= count; }));
    std::vector<std::string> out;
    for (const auto& start : starts()) out.push_back(start.substr(start.find(' ') + 1));
    return out;
  }
};

// Without -n a running copy only comes forward and the arguments are lost;
// -n starts another one with them.
TEST_F(OpenStandIn, ARunningCopyIsBroughtForwardUnlessANewInstanceIsAsked) {
  const fs::path app = makeApp("Browser", "com.example.browser");
  EXPECT_EQ(open({"-a", app.string(), "--args", "one"}).status, 0);
  ASSERT_EQ(startArguments(1), std::vector<std::string>{"one"});

  const ProgramRun again = open({"-a", app.string(), "--args", "two"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(open({app.string()}).status, 0);
  EXPECT_EQ(tools.appsBroughtForward(), (std::vector<std::string>{app.string(), app.string()}));

  EXPECT_EQ(open({"-n", "-a", app.string(), "--args", "three"}).status, 0);
  EXPECT_EQ(startArguments(2), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(tools.appsLaunched(), (std::vector<std::string>{app.string(), app.string()}));
}

// A copy counts by its bundle identifier, wherever its bundle lies now (an
// update moved the running version aside), and only in the user's session.
TEST_F(OpenStandIn, ACopyIsKnownByItsIdentifierWithinTheSession) {
  const fs::path moved = makeApp("Previous", "ai.tavrix.browser");
  const fs::path app = makeApp("Tavrix Browser", "ai.tavrix.browser");
  const fs::path other = makeApp("Other", "com.example.other");

  // Running in another session: not this user's application here.
  const fs::path elsewhere = dir.path() / "another-session";
  FakeTools otherSession(elsewhere);
  EXPECT_EQ(open({"-a", moved.string()}, elsewhere).status, 0);
  ASSERT_EQ(startArguments(1).size(), 1u);
  EXPECT_EQ(open({app.string()}).status, 0);
  ASSERT_EQ(startArguments(2).size(), 2u);

  // Running in this one, from the old place: the new place only brings it forward.
  for (const auto& start : starts()) ::kill(std::stoi(start.substr(0, start.find(' '))), SIGKILL);
  std::filesystem::remove(dir.path() / "starts");
  EXPECT_EQ(open({"-a", moved.string()}).status, 0);
  ASSERT_EQ(startArguments(1).size(), 1u);
  EXPECT_EQ(open({app.string()}).status, 0);
  EXPECT_EQ(tools.appsBroughtForward(), std::vector<std::string>{app.string()});
  EXPECT_EQ(open({"-a", other.string()}).status, 0);  // another identifier starts
  EXPECT_EQ(startArguments(2).size(), 2u);
}

// open returns once Launch Services has started the program, which may take
// as long as Gatekeeper's first-open dialog stays up.
TEST_F(OpenStandIn, OpenWaitsForLaunchServices) {
  const fs::path app = makeApp("Browser", "com.example.browser");
  tools.setLaunchTime(400ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open({"-n", "-a", app.string(), "--args", "x"}).status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);

  const ProgramRun missing = open({"-a", (dir.path() / "Gone.app").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Unable to find application named '" + (dir.path() / "Gone.app").string() + "'\n");
}

}  // namespace
}  // namespace tvx::test
