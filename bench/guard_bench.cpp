// The tunnel guard's own time per command: the commands an automation client
// sends most (what Puppeteer sends to open a page, click, type, evaluate and
// take a screenshot), the ones the guard reads parameters of (a navigation,
// a file input), one it refuses, and scripts to evaluate of 64 KiB and
// 1 MiB, each judged many times in a row by one guard as the network thread
// does (the session they are sent to one the browser has reported). Median
// and 99th percentile per command, and throughput for the large ones.
// Numbers only: it does not pass or fail.
//
//   guard_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/guard/command_guard.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  std::string message;
};

std::string evaluate(std::size_t scriptBytes) {
  return R"({"id":41,"method":"Runtime.evaluate","params":{"expression":")" + std::string(scriptBytes, 'x') +
         R"(","returnByValue":true,"awaitPromise":true},"sessionId":"9A1B2C3D4E5F60718293A4B5C6D7E8F9"})";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  char name[] = "/tmp/tvx-guard-bench-XXXXXX";
  if (::mkdtemp(name) == nullptr) return 1;
  const std::filesystem::path folder = std::filesystem::path(name) / "Tavrix";
  tvx::guard::CommandGuard guard{tvx::guard::AssistantFolder(folder)};
  (void)guard.folder().prepare();
  const std::string upload = (folder / "report.pdf").string();
  std::FILE* f = std::fopen(upload.c_str(), "w");
  if (f != nullptr) std::fclose(f);

  const std::string session = R"(,"sessionId":"9A1B2C3D4E5F60718293A4B5C6D7E8F9"})";
  // The browser has reported that session, on a page of the web; the
  // guard's table of sessions holds a few, as a client's usually does.
  tvx::guard::Targets targets;
  for (const char* id : {"9A1B2C3D4E5F60718293A4B5C6D7E8F9", "0A1B2C3D4E5F60718293A4B5C6D7E8F9",
                         "1A1B2C3D4E5F60718293A4B5C6D7E8F9", "2A1B2C3D4E5F60718293A4B5C6D7E8F9"})
    targets.learn(std::string(R"({"method":"Target.attachedToTarget","params":{"sessionId":")") + id +
                  R"(","targetInfo":{"targetId":"T)" + id + R"(","type":"page","url":"https://example.com/"}}})");
  std::vector<Case> cases = {
      {"Runtime.callFunctionOn (click)",
       R"({"id":12,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(){return this.getBoundingClientRect()}","objectId":"6143204586853937377.3.1","returnByValue":true})" + session},
      {"Input.dispatchMouseEvent",
       R"({"id":13,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":120.5,"y":88,"modifiers":0,"button":"left","buttons":1,"clickCount":1})" + session},
      {"Input.dispatchKeyEvent",
       R"({"id":14,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","modifiers":0,"windowsVirtualKeyCode":65,"code":"KeyA","key":"a","text":"a","unmodifiedText":"a","location":0,"isKeypad":false})" + session},
      {"Page.navigate (judged)",
       R"({"id":15,"method":"Page.navigate","params":{"url":"https://example.com/search?q=tavrix&lang=ru","frameId":"F7E2A1"})" + session},
      {"DOM.setFileInputFiles (judged)",
       R"({"id":16,"method":"DOM.setFileInputFiles","params":{"files":[")" + upload + R"("],"backendNodeId":31})" + session},
      {"Page.captureScreenshot",
       R"({"id":17,"method":"Page.captureScreenshot","params":{"format":"png","captureBeyondViewport":false})" + session},
      {"Page.navigate file: (refused)", R"({"id":18,"method":"Page.navigate","params":{"url":"file:///etc/passwd"}})"},
      {"Runtime.evaluate, 64 KiB script", evaluate(64 << 10)},
      {"Runtime.evaluate, 1 MiB script", evaluate(1 << 20)},
  };

  std::printf("guard_bench: %d rounds a command (the large ones fewer)\n\n", rounds);
  std::printf("| command | bytes | median | 99th percentile | throughput |\n|---|---|---|---|---|\n");
  for (auto& c : cases) {
    c.message.reserve(c.message.size() + tvx::guard::CommandGuard::paddingBytes);
    const int n = c.message.size() > (32u << 10) ? std::max(rounds / 50, 200) : rounds;
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(n));
    bool refused = false;
    for (int i = 0; i < n; ++i) {
      const auto start = Clock::now();
      refused = guard.judge(c.message, targets).has_value();  // nothing here is put right
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (refused != (std::string(c.name).find("refused") != std::string::npos)) {
      std::fprintf(stderr, "guard_bench: %s was judged otherwise than it should be\n", c.name);
      return 1;
    }
    const double median = percentile(micros, 0.5);
    std::printf("| %s | %zu | %.2f µs | %.2f µs | %.0f MiB/s |\n", c.name, c.message.size(), median,
                percentile(micros, 0.99), static_cast<double>(c.message.size()) / median / 1.048576);
  }
  std::filesystem::remove_all(name);
  return 0;
}
