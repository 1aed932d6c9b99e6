// Test fixtures for the agent: a throw-away home and support folder, scoped
// environment variables, the recording system-tool stand-ins and the captured log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/process.hpp"

namespace tvx::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (value) or unsets (nullopt) an environment variable until the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What the user does in one dialog that osascript shows: the button pressed (by
// its title), or the Return or Escape key; what was typed into its text field
// (none: the default answer stays); and whether osascript prints the text
// field before the button (the order of its record's fields is not documented).
struct DialogAnswer {
  std::string press = "{return}";
  std::optional<std::string> typed;
  bool textFirst = false;

  static DialogAnswer button(std::string title, std::optional<std::string> typed = std::nullopt) {
    return {std::move(title), std::move(typed), false};
  }
  static DialogAnswer returnKey(std::optional<std::string> typed = std::nullopt) {
    return {"{return}", std::move(typed), false};
  }
  static DialogAnswer escapeKey() { return {"{escape}", std::nullopt, false}; }
};

// A job in the launchctl stand-in's table.
struct LaunchdJob {
  std::string label;
  std::vector<std::string> arguments;  // ProgramArguments
  std::optional<pid_t> pid;            // while its process runs (jobs that run only)
  bool draining = false;               // booted out, not yet gone
};

// The stand-ins in tests/fakes/bin model the macOS tools (each file's header
// says what, and from which documentation); every call is recorded in
// TVX_FAKE_DIR. A test chooses among the answers the real tool documents
// (which button the user presses, whether a computer name is set, how long a
// booted-out job drains within what users report) and never scripts an answer
// of its own: codesign answers from the bundle it is given.
class FakeTools {
 public:
  explicit FakeTools(fs::path dir);
  // Ends the processes of the launchctl stand-in's jobs that still run.
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A folder holding every stand-in, for PATH; remove() takes one out of it, so
  // that the tool is missing as on a system without it.
  fs::path bin() const { return dir_ / "bin"; }
  void remove(const std::string& tool) const;

  // osascript: the answers of the next dialogs shown, in order; a dialog with
  // no answer left gets the Return key with its default answer.
  void answerDialogs(const std::vector<DialogAnswer>& answers) const;
  // The texts of the notifications posted through osascript.
  std::vector<std::string> notifications() const;

  // scutil: the computer name, or none set.
  void setComputerName(const std::optional<std::string>& name) const;

  // launchctl: start each loaded job's program; how long a booted-out job
  // keeps its label (3 to 5 s, as Mac users report; 3 s unless set; anything
  // else throws std::out_of_range); and the user switching the label off in
  // System Settings (Login Items, "Allow in the Background").
  void runLaunchdJobs() const;
  void setLaunchdDrain(std::chrono::milliseconds drain) const;
  void switchOffInSystemSettings(const std::string& label) const;
  std::vector<LaunchdJob> launchdJobs() const;

  // open: how long Launch Services takes to start an application (the first
  // open of a downloaded one waits for Gatekeeper's dialog); the bundles it
  // started and those it only brought forward, in order.
  void setLaunchTime(std::chrono::milliseconds time) const;
  std::vector<std::string> appsLaunched() const;
  std::vector<std::string> appsBroughtForward() const;

  // Every recorded call in order; each is the tool name followed by its arguments.
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;
  // Polls until the tool has been called count times (for calls not waited for).
  bool waitForCalls(const std::string& tool, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Everything an in-process agent test needs: HOME and the support folder in a
// temporary folder, TVX_* variables cleared, a process object of its own built
// from that environment (the product's delays until the test shortens them),
// the stand-ins first on PATH and as the update's codesign and xattr, the log
// captured. Whatever the test hands the
// process object to must end before the sandbox does.
class AgentSandbox {
 public:
  AgentSandbox();
  ~AgentSandbox();

  fs::path home() const { return dir_.path() / "home"; }
  fs::path support() const;
  const FakeTools& tools() const { return tools_; }
  std::vector<std::string> logLines() const;  // without the date and time
  std::string fakesBin() const;
  // The PATH value the sandbox uses: the stand-ins first, then the given PATH
  // without the browsers that the agent would find on it.
  std::string pathWithFakes() const;

  // Writes a device record file directly.
  void writeDevice(const std::string& text) const;

  AgentProcess& process() { return process_; }
  const AgentProcess& process() const { return process_; }

 private:
  TempDir dir_;
  FakeTools tools_;
  std::string path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  AgentProcess process_;
  mutable std::mutex logMu_;
  std::vector<std::string> log_;
};

// Sets (value) or unsets (nullopt) a TVX_ switch variable as ScopedEnv does,
// and has process read its switches again (as the agent's start would have
// found them); both are put back when the scope ends.
class ScopedSwitch {
 public:
  ScopedSwitch(AgentProcess& process, std::string name, std::optional<std::string> value);
  ~ScopedSwitch();
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  AgentProcess& process_;
  Switches saved_;
  ScopedEnv env_;
};

// Reads a file whole (empty when it cannot be read).
std::string slurp(const fs::path& path);
// The permission bits of a file.
unsigned modeOf(const fs::path& path);

// Polls until pred() holds; false after limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tvx::test
