// A stand-in browser program for tests: started the way the agent starts
// Chrome, it serves a FakeBrowser and writes DevToolsActivePort into the
// profile given by --user-data-dir. It records its arguments and process id in
// the profile ("fake-chrome-args", NUL-separated; "fake-chrome.pid"), and the
// descriptors it was started with ("fake-chrome-fds", one number a line).
// Like the browser it holds its profile's lock, "SingletonLock" linking to
// "<host>-<pid>", while it runs, and ends on a Browser.close command.
// FAKE_CHROME_MODE: "silent" never writes the port file, "exit" ends at once
// with status 3, "torn" first writes a port file that holds the port and only
// part of the path, as a reader sees a file still being written, and
// finishes it while its first /json/version answer is on its way, "deaf"
// ignores Browser.close. It runs until a signal or Browser.close ends it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include "tools/testserver/fake_browser.hpp"

namespace {

// The descriptors open now, but for the one that reads the list.
std::string openDescriptors() {
  std::string out;
  DIR* dir = ::opendir("/dev/fd");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
    out += name + "\n";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string inherited = openDescriptors();  // before this program opens anything
  std::filesystem::path profile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--user-data-dir=")) profile = a.substr(16);
  }
  const char* modeEnv = std::getenv("FAKE_CHROME_MODE");
  const std::string mode = modeEnv != nullptr ? modeEnv : "";
  if (!profile.empty()) {
    std::filesystem::create_directories(profile);
    std::ofstream args(profile / "fake-chrome-args", std::ios::binary | std::ios::app);
    for (int i = 0; i < argc; ++i) args << argv[i] << '\0';
    args << '\n';
    std::ofstream(profile / "fake-chrome-fds") << inherited;
    std::ofstream(profile / "fake-chrome.pid") << ::getpid() << "\n";
  }
  if (mode == "exit") return 3;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto lock = profile / "SingletonLock";
  if (!profile.empty()) {
    std::error_code ignored;
    std::filesystem::remove(lock, ignored);
    std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), lock, ignored);
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start

  const auto portFile = profile / "DevToolsActivePort";
  tvx::testserver::FakeBrowser::Options options;
  // The browser's own way out: it closes its windows, lets go of its
  // profile and ends.
  options.onMessage = [&](const std::string& message) {
    if (message.find("\"Browser.close\"") == std::string::npos) return true;
    if (mode == "deaf") return false;
    std::error_code ignored;
    std::filesystem::remove(lock, ignored);
    ::_exit(0);
  };
  std::mutex wholeMu;
  std::string whole;  // the finished file, once the browser is listening
  if (mode == "torn")
    options.beforeVersionAnswer = [&] {
      std::lock_guard lock(wholeMu);
      if (!whole.empty()) std::ofstream(portFile, std::ios::binary) << std::exchange(whole, "");
    };
  tvx::testserver::FakeBrowser browser(options);
  if (mode == "torn" && !profile.empty()) {
    const std::string path = browser.wsPath();
    std::lock_guard lock(wholeMu);
    whole = std::to_string(browser.port()) + "\n" + path + "\n";
    std::ofstream(portFile, std::ios::binary) << browser.port() << "\n" << path.substr(0, path.size() / 2);
  } else if (mode != "silent" && !profile.empty()) {
    browser.writePortFile(profile);
  }
  int sig = 0;
  sigwait(&stop, &sig);
  std::error_code ignored;
  std::filesystem::remove(lock, ignored);
  return 0;
}
