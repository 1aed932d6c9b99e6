#include "tests/support/sandbox.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/chrome.hpp"
#include "agent/log.hpp"
#include "agent/settings.hpp"

namespace tvx::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tvx-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so path_ can only be taken from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unwritable must be opened up again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links and so does permissions: without the link test, a link to a
    // folder outside would have that folder's mode changed. The mode is widened before the
    // iterator advances, which is when it descends into the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, since setenv may invalidate the pointer from getenv. An empty
  // old_ means the variable was not set, which differs from set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FakeTools::FakeTools(fs::path dir) : dir_(std::move(dir)) {
  // Made up front because calls() iterates this folder with the throwing overload, also when no
  // tool has run yet.
  fs::create_directories(dir_ / "calls");
  fs::create_directories(bin());
  for (const auto& tool : fs::directory_iterator(TVX_FAKES_BIN))
    fs::create_symlink(tool.path(), bin() / tool.path().filename());
}

FakeTools::~FakeTools() {
  for (const LaunchdJob& job : launchdJobs()) {
    if (!job.pid) continue;
    ::kill(-*job.pid, SIGKILL);  // the job leads a session and process group of its own
    ::kill(*job.pid, SIGKILL);
  }
}

void FakeTools::remove(const std::string& tool) const { fs::remove(bin() / tool); }

void FakeTools::answerDialogs(const std::vector<DialogAnswer>& answers) const {
  const fs::path folder = dir_ / "osascript" / "answers";
  fs::create_directories(folder);
  // Numbered from the next dialog on: those already shown keep their numbers.
  int next = 1;
  // With "2" in the file the next answer is number 3; with no file the read fails and next stays
  // 1. A second call before another dialog is shown starts at the same number again, so pass the
  // coming answers together.
  if (std::ifstream shown(dir_ / "osascript" / "shown"); shown >> next) ++next;
  for (const DialogAnswer& a : answers) {
    const std::string n = std::to_string(next++);
    std::ofstream(folder / (n + ".press"), std::ios::binary) << a.press;
    if (a.typed) std::ofstream(folder / (n + ".text"), std::ios::binary) << *a.typed;
    if (a.textFirst) std::ofstream(folder / (n + ".order")) << "text-first";
  }
}



void FakeTools::setComputerName(const std::optional<std::string>& name) const {
  const fs::path file = dir_ / "scutil" / "ComputerName";
  fs::create_directories(file.parent_path());
  // An empty name leaves an empty file, no name leaves no file. Removing a file that is not there
  // is no error.
  if (name)
    std::ofstream(file, std::ios::binary) << *name;
  else
    fs::remove(file);
}

void FakeTools::runLaunchdJobs() const {
  fs::create_directories(dir_ / "launchd");
  std::ofstream(dir_ / "launchd" / "run-jobs");
}

void FakeTools::setLaunchdDrain(std::chrono::milliseconds drain) const {
  // Both ends are allowed: 3000 ms and 5000 ms pass, 2999 ms throws before anything is written.
  if (drain < std::chrono::seconds(3) || drain > std::chrono::seconds(5))
    throw std::out_of_range("launchd drains a booted-out job in 3 to 5 s, not " + std::to_string(drain.count()) +
                            " ms");
  fs::create_directories(dir_ / "launchd");
  std::ofstream(dir_ / "launchd" / "drain-ms") << drain.count();
}

void FakeTools::switchOffInSystemSettings(const std::string& label) const {
  fs::create_directories(dir_ / "launchd" / "disabled");
  std::ofstream(dir_ / "launchd" / "disabled" / label);
}

std::vector<LaunchdJob> FakeTools::launchdJobs() const {
  std::vector<LaunchdJob> jobs;
  std::error_code ec;
  // With the error code, a jobs folder that does not exist yet gives an empty list instead of an
  // exception; the destructor relies on this too.
  for (const auto& entry : fs::directory_iterator(dir_ / "launchd" / "jobs", ec)) {
    LaunchdJob job;
    job.label = entry.path().filename().string();
    const std::string raw = slurp(entry.path() / "arguments");
    // Each argument ends with a NUL: "a\0\0b\0" gives "a", "" and "b". Bytes after the last NUL
    // are dropped.
    for (std::size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
      job.arguments.push_back(raw.substr(start, end - start));
    pid_t pid = 0;
    // Signal 0 delivers nothing and only tests whether the process can be signalled, so a pid file
    // left by an ended process gives a job without a pid.
    if (std::ifstream(entry.path() / "pid") >> pid && ::kill(pid, 0) == 0) job.pid = pid;
    job.draining = fs::exists(entry.path() / "draining", ec);
    jobs.push_back(std::move(job));
  }
  // Directory order is unspecified; sorting by label gives tests a stable order.
  std::ranges::sort(jobs, {}, &LaunchdJob::label);
  return jobs;
}

void FakeTools::setLaunchTime(std::chrono::milliseconds time) const {
  fs::create_directories(dir_ / "open");
  std::ofstream(dir_ / "open" / "launch-ms") << time.count();
}

namespace {
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> out;
  // A file that cannot be opened yields no lines, so "nothing recorded yet" reads as an empty
  // list.
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
}  // namespace

std::vector<std::string> FakeTools::notifications() const { return linesOf(dir_ / "osascript" / "notifications"); }

std::vector<std::string> FakeTools::appsLaunched() const { return linesOf(dir_ / "open" / "launched"); }

std::vector<std::string> FakeTools::appsBroughtForward() const { return linesOf(dir_ / "open" / "forwarded"); }

std::vector<std::vector<std::string>> FakeTools::calls() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "calls"))
    if (e.path().extension() != ".tmp") files.push_back(e.path());
  // The order of the calls is the order of the file names compared as text, where "10" sorts
  // before "9"; the names must be written to suit that.
  std::ranges::sort(files);
  std::vector<std::vector<std::string>> out;
  for (const auto& f : files) {
    std::string raw = slurp(f);
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::vector<std::string>> FakeTools::calls(const std::string& tool) const {
  auto all = calls();
  // A record without a NUL parses to no arguments, so emptiness is tested before c[0] is read.
  std::erase_if(all, [&](const auto& c) { return c.empty() || c[0] != tool; });
  return all;
}

bool FakeTools::waitForCalls(const std::string& tool, std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Counts from the start of the sandbox, not from this wait: to await one more call after two,
  // pass 3. The count is checked before the clock, so calls already there succeed even with a zero
  // limit.
  while (calls(tool).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string AgentSandbox::fakesBin() const { return TVX_FAKES_BIN; }

std::string AgentSandbox::pathWithFakes() const { return path_; }

namespace {

bool holdsABrowser(const fs::path& dir) {
  std::error_code ec;
  return std::ranges::any_of(chromeNamesOnPath, [&](std::string_view name) { return fs::exists(dir / name, ec); });
}

// PATH as given, except that a folder holding a browser the agent would find
// there is replaced by a copy made of links to everything else in it: tests
// see the same tools on every machine, and no browser unless they bring one.
std::string pathWithoutBrowsers(const std::string& path, const fs::path& copies) {
  std::string out;
  std::size_t start = 0, copy = 0;
  // start goes one past the end after the last folder. "/a::/b" (6 characters) gives "/a", an
  // empty part and "/b", then start is 7 and the loop ends. Empty parts, which would mean the
  // current folder, are dropped.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (holdsABrowser(dir)) {
      // Numbered folders keep the copies apart, so tools of the same name in two PATH folders do
      // not collide and the search order stays.
      const fs::path mirror = copies / std::to_string(copy++);
      fs::create_directories(mirror);
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::ranges::find(chromeNamesOnPath, name) == std::end(chromeNamesOnPath))
          fs::create_symlink(entry.path(), mirror / name, ec);
      }
      dir = mirror;
    }
    out += (out.empty() ? "" : ":") + dir.string();
  }
  return out;
}

}  // namespace

// tools_ is declared after dir_ and so destroyed before it: the jobs are found and killed while
// their files still exist.
AgentSandbox::AgentSandbox() : tools_(dir_.path() / "fakes") {
  fs::create_directories(home());
  const char* given = std::getenv("PATH");
  path_ = tools_.bin().string() + ":" + pathWithoutBrowsers(given != nullptr ? given : "/usr/bin:/bin", dir_.path() / "path");
  const std::string& path = path_;
  for (const char* name : {"TVX_API", "TVX_HOME", "TVX_PARENT", "TVX_NODIALOG", "TVX_CHROME",
                           "TVX_CHROME_ARGS", "TVX_UPDATE_BASE", "TVX_NO_UPDATE", "TVX_UPDATE_NORESTART", "TVX_ASSISTANT_DIR"})
    env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
  env_.push_back(std::make_unique<ScopedEnv>("PATH", path));
  env_.push_back(std::make_unique<ScopedEnv>("TVX_FAKE_DIR", tools_.dir().string()));
  // Has to follow the overrides above, or the agent would pick up the real home folder and the
  // developer's own TVX_ variables.
  process_.settings = settingsFromEnvironment("agent");
  process_.switches = Switches::fromEnvironment();
  process_.updateTools.codesign = (tools_.bin() / "codesign").string();
  process_.updateTools.xattr = (tools_.bin() / "xattr").string();
  setLogSink([this](std::string_view line) {
    // Shared with logLines(), as the agent may log from another thread while a test reads.
    std::lock_guard lock(logMu_);
    // Drop "YYYY/MM/DD HH:MM:SS " so tests compare the logged items.
    log_.emplace_back(line.size() > 20 ? line.substr(20) : line);
  });
}

AgentSandbox::~AgentSandbox() {
  // The sink holds this, and log_ and logMu_ are destroyed right after this body, before process_;
  // a line logged then must not reach them.
  setLogSink(nullptr);
}

fs::path AgentSandbox::support() const { return process_.settings.supportDir; }

std::vector<std::string> AgentSandbox::logLines() const {
  std::lock_guard lock(logMu_);
  return log_;
}

void AgentSandbox::writeDevice(const std::string& text) const {
  fs::create_directories(support());
  std::ofstream(process_.settings.cfgPath, std::ios::binary) << text;
}

// The members are initialised in declared order: the switches are saved, then the variable
// changes, and the body reads the switches anew.
ScopedSwitch::ScopedSwitch(AgentProcess& process, std::string name, std::optional<std::string> value)
    : process_(process), saved_(process.switches), env_(std::move(name), std::move(value)) {
  process_.switches = Switches::fromEnvironment();
}

// Puts back the saved copy rather than reading again, because env_ restores the variable only
// after this body has run.
ScopedSwitch::~ScopedSwitch() { process_.switches = saved_; }

// A missing file and an empty one both give "".
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows links. A mode of 0100755 gives 0755; 0 means either no permission bits or a failed stat.
unsigned modeOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tvx::test
