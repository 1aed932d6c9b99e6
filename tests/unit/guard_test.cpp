// The guard on what the assistant may ask of the browser: the reading of a
// command as the browser reads it, the rules, the URLs and paths they admit,
// the error answer a refused command gets, and the download folder put right.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "agent/guard/command_guard.hpp"
#include "agent/guard/rules.hpp"
#include "agent/guard/web_url.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {
namespace {

namespace fs = std::filesystem;
using guard::AssistantFolder;
using guard::CommandGuard;
using nlohmann::json;

// The event the browser sends when it attaches a session to a target.
std::string attached(const std::string& session, const std::string& target, const std::string& url,
                     const std::string& type = "page") {
  return json{{"method", "Target.attachedToTarget"},
              {"params",
               {{"sessionId", session},
                {"targetInfo", {{"targetId", target}, {"type", type}, {"url", url}, {"attached", true}}},
                {"waitingForDebugger", false}}}}
      .dump();
}

class GuardTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path folder = dir.path() / "Downloads" / "Tavrix";
  CommandGuard guard{AssistantFolder(folder)};
  guard::Targets targets;

  void SetUp() override {
    ASSERT_TRUE(guard.folder().prepare());
    // Sessions on web pages that the cases below send commands to.
    targets.learn(attached("S", "T-S", "https://example.com/"));
    targets.learn(attached("S\"1", "T-S1", "https://example.com/"));
  }

  // The guard reads past a message's end; a string's spare room gives it that.
  std::optional<guard::Ruling> judge(std::string message) {
    message.reserve(message.size() + CommandGuard::paddingBytes);
    return guard.judge(message, targets);
  }
  bool passes(const std::string& message) { return !judge(message); }
  bool refuses(const std::string& message) {
    const auto r = judge(message);
    return r && r->action == guard::Ruling::Action::refuse;
  }

  static std::string command(const std::string& method, const json& params) {
    return json{{"id", 7}, {"method", method}, {"params", params}}.dump();
  }
  fs::path inside(const std::string& name, const std::string& content = "x") {
    std::ofstream(folder / name) << content;
    return folder / name;
  }
};

TEST_F(GuardTest, ReadsEachMessageAsTheBrowserWouldOrRefusesIt) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"id":1,"method":"Browser.getVersion"})", true},
      {" \n{\"id\":1,\"method\":\"Browser.getVersion\"}\t ", true},  // white space around: the browser takes it
      {R"({"id":1,"method":"Page.navigate","params":{"url":"https://example.com/\uD83D\uDE00"}})", true},
      {R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"\"x\\u0000y\""}})", true},
      {"", false},
      {"not json", false},
      {R"({"id":1,"method":"Browser.getVersion"} {"id":2})", false},  // two values
      {R"({"id":1,"method":"Browser.getVersion",})", false},
      {R"([{"id":1,"method":"Browser.getVersion"}])", false},  // not one object
      {R"("Browser.getVersion")", false},
      {"\xEF\xBB\xBF{\"id\":1}", false},  // a byte-order mark
      {"{\"id\":1,\"method\":\"Page.navigate\",\"params\":{\"url\":\"https://x/\xC0\xAF\"}}", false},  // not UTF-8
      {"{\"id\":1,\"method\":\"Page.navigate\",\"params\":{\"url\":\"https://x/\xED\xA0\x80\"}}", false},  // a surrogate
      {R"({"id":1,"method":"Page.navigate","params":{"url":"https://x/\uD800"}})", false},  // a lone one, escaped
      {"{\"id\":1,\"method\":\"Browser.getVersion\",\"params\":{\"x\":\"a\x01\"}}", false},  // a raw control character
      {R"({"id":1,"method":"Browser.getVersion","params":{"n":1e400}})", false},
      // Any key twice, at any level, and keys that differ only by an escape.
      {R"({"id":1,"method":"Browser.getVersion","method":"Browser.close"})", false},
      {R"({"id":1,"method":"Page.navigate","params":{"url":"https://x","url":"file:///etc/passwd"}})", false},
      {R"({"id":1,"method":"Page.navigate","params":{"url":"https://x","\u0075rl":"https://y"}})", false},
      {R"({"id":1,"method":"Runtime.evaluate","params":{"a":[{"b":1,"b":2}]}})", false},
      {R"({"id":1,"method":"Runtime.evaluate","params":{"a":{"b":1},"c":{"b":2}}})", true},  // same key, two objects
  };
  for (const auto& [message, pass] : cases) EXPECT_EQ(passes(message), pass) << message;

  std::string deep = R"({"id":1,"method":"Runtime.evaluate","params":{"x":)";
  for (std::size_t i = 0; i < CommandGuard::maxDepth; ++i) deep += "[";
  for (std::size_t i = 0; i < CommandGuard::maxDepth; ++i) deep += "]";
  EXPECT_FALSE(passes(deep + "}}")) << "nested deeper than the reader goes";
}

TEST_F(GuardTest, ARefusalAnswersWithTheCommandsIdAndSession) {
  const auto refused = judge(R"({"id":42,"method":"Page.navigate","params":{"url":"file:///etc/passwd"},"sessionId":"S\"1"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->method, "Page.navigate");
  const json answer = json::parse(refused->message);
  EXPECT_EQ(answer["id"], 42);
  EXPECT_EQ(answer["sessionId"], "S\"1");
  EXPECT_EQ(answer["error"]["code"], -32000);
  const std::string text = answer["error"]["message"];
  EXPECT_TRUE(text.starts_with("Tavrix: Page.navigate: адрес «file:…» не открывается")) << text;
  EXPECT_EQ(answer.size(), 3u);

  // The id as the browser takes it: a whole number within 32 bits.
  const std::pair<std::string, json> ids[] = {
      {"1e2", 100}, {"3.0", 3}, {"-1", -1}, {"2147483648", nullptr}, {"1.5", nullptr}, {"\"x\"", nullptr}};
  for (const auto& [id, expected] : ids) {
    const auto r = judge(R"({"id":)" + id + R"(,"method":"Tethering.bind","params":{"port":22}})");
    ASSERT_TRUE(r) << id;
    const json a = json::parse(r->message);
    if (expected.is_null())
      EXPECT_FALSE(a.contains("id")) << id;
    else
      EXPECT_EQ(a["id"], expected) << id;
  }
  // A message that is not a command has no id to answer to.
  const auto garbage = judge("{\"id\":3,");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->method, "");
  EXPECT_FALSE(json::parse(garbage->message).contains("id"));
}

TEST(WebUrl, OnlyTheWebsSchemesAsTheBrowserParsesThem) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/", true},
      {"HTTP://example.com/", true},
      {"  http://example.com/ ", true},
      {"data:text/html,<b>hi</b>", true},
      {"blob:https://example.com/2c4e6a1f", true},
      {"about:blank", true},
      {"about:blank#top", true},
      {"ABOUT:blank", true},
      {"about:srcdoc", true},
      {"", true},  // a new tab's about:blank
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {" file:///etc/passwd", false},
      {"\x01\x1f file:///etc/passwd", false},
      {"fi\tle:///etc/passwd", false},
      {"f\ni\rle:///etc/passwd", false},
      {"file\t:///etc/passwd", false},
      {"filesystem:https://example.com/temporary/x", false},
      {"chrome://settings", false},
      {"chrome-untrusted://terminal/", false},
      {"chrome-extension://abcdef/page.html", false},
      {"devtools://devtools/bundled/inspector.html", false},
      {"view-source:https://example.com/", false},
      {"javascript:alert(1)", false},
      {"about:settings", false},
      {"about:blankx", false},
      {"/etc/passwd", false},
      {"example.com", false},
      {"ht tp://example.com", false},
  };
  for (const auto& [url, web] : cases) EXPECT_EQ(guard::loadsOnlyFromTheWeb(url), web) << url;
  EXPECT_EQ(guard::urlScheme(" \tFi\nLE:x"), "file");
}

TEST_F(GuardTest, LoadsOnlyWebUrls) {
  for (const auto& [method, param] : {std::pair{"Page.navigate", "url"}, std::pair{"Target.createTarget", "url"},
                                      std::pair{"Network.loadNetworkResource", "url"},
                                      std::pair{"Fetch.continueRequest", "url"}, std::pair{"PWA.launch", "url"}}) {
    EXPECT_TRUE(passes(command(method, {{param, "https://example.com/"}}))) << method;
    EXPECT_FALSE(passes(command(method, {{param, "file:///etc/passwd"}}))) << method;
    EXPECT_FALSE(passes(command(method, {{param, 5}}))) << method << ": a URL of another type";
  }
  // Escapes are undone before the judgement, in the method and in the URL.
  EXPECT_FALSE(passes(R"({"id":1,"method":"Page.navig\u0061te","params":{"url":"\u0066ile:///etc/passwd"}})"));
  EXPECT_FALSE(passes(R"({"id":1,"method":"Page.navigate","params":{"url":"\tfile:///etc/passwd"}})"));
  EXPECT_FALSE(passes(command("Page.navigate", json::array())));
  EXPECT_TRUE(passes(command("Target.createTarget", {{"url", ""}})));
  EXPECT_TRUE(passes(command("Page.navigate", {{"url", "https://x/"}, {"referrer", "file:///referrer"}})));
  EXPECT_TRUE(passes(R"({"id":1,"method":"Target.createTarget"})")) << "the browser refuses it itself";
}

TEST_F(GuardTest, FilesOnlyFromTheAssistantsFolder) {
  const fs::path upload = inside("report.pdf");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "id_rsa") << "secret";
  fs::create_symlink(dir.path() / "elsewhere", folder / "out");
  fs::create_symlink(dir.path() / "nowhere-yet", folder / "dangling");
  fs::create_symlink(upload, folder / "alias.pdf");
  const std::string f = folder.string(), e = (dir.path() / "elsewhere").string();
  const std::pair<std::string, bool> paths[] = {
      {upload.string(), true},
      {f + "/alias.pdf", true},            // a link inside to a file inside
      {f, true},                           // the folder itself (a download folder)
      {f + "/", true},
      {f + "/new/sub", true},              // folders a download makes
      {e + "/id_rsa", false},
      {f + "/../../elsewhere/id_rsa", false},
      {f + "/./report.pdf", false},
      {f + "/out/id_rsa", false},          // a link inside that leads out
      {f + "/out", false},
      {f + "/dangling/x", false},          // a link that leads nowhere yet
      {"report.pdf", false},
      {"", false},
      {std::string("/etc/passwd\0", 12), false},
      {"/", false},
  };
  for (const auto& [path, ok] : paths) {
    EXPECT_EQ(passes(command("DOM.setFileInputFiles", {{"files", {path}}, {"backendNodeId", 3}})), ok) << path;
    EXPECT_EQ(passes(command("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", path}})), ok)
        << path;
  }
  EXPECT_FALSE(passes(command("DOM.setFileInputFiles", {{"files", {upload.string(), e + "/id_rsa"}}})))
      << "one path outside refuses the command";
  EXPECT_FALSE(passes(command("Input.dispatchDragEvent",
                              {{"type", "drop"}, {"x", 1}, {"y", 1}, {"data", {{"items", json::array()}, {"files", {e + "/id_rsa"}}}}})));
  EXPECT_TRUE(passes(command("Input.dispatchDragEvent",
                             {{"type", "drop"}, {"x", 1}, {"y", 1}, {"data", {{"items", json::array()}, {"files", {upload.string()}}}}})));
  EXPECT_FALSE(passes(command("Input.dispatchDragEvent", {{"type", "drop"}, {"data", "files"}}))) << "a misshapen drag";
  EXPECT_TRUE(passes(command("Browser.setDownloadBehavior", {{"behavior", "default"}})));

  const auto refused = judge(command("DOM.setFileInputFiles", {{"files", {e + "/id_rsa"}}}));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->why.find(folder.string()), std::string::npos) << "says where the assistant's files go: " << refused->why;
}

// A download folder outside the assistant's folder is not refused but put
// right: the command reaches the browser with the assistant's folder in its
// place, everything else as it was (Playwright names a folder of its own on
// connecting, and would be locked out by a refusal).
TEST_F(GuardTest, ADownloadFolderElsewhereIsPutBackToTheAssistantsFolder) {
  for (const char* method : {"Browser.setDownloadBehavior", "Page.setDownloadBehavior"}) {
    const json asked = {{"id", 9},
                        {"method", method},
                        {"params", {{"behavior", "allowAndName"}, {"downloadPath", "/tmp/playwright-artifacts-x"},
                                    {"eventsEnabled", true}, {"browserContextId", "C1"}}},
                        {"sessionId", "S"}};
    const auto ruling = judge(asked.dump());
    ASSERT_TRUE(ruling) << method;
    EXPECT_EQ(ruling->action, guard::Ruling::Action::replace);
    json expected = asked;
    expected["params"]["downloadPath"] = folder.string();
    EXPECT_EQ(json::parse(ruling->message), expected) << method;
    EXPECT_TRUE(passes(ruling->message)) << "the replacement passes as it is";
    EXPECT_NE(ruling->why.find(folder.string()), std::string::npos) << ruling->why;
  }
  EXPECT_TRUE(refuses(command("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", 5}})));
  EXPECT_TRUE(refuses(command("Target.sendMessageToTarget",
                              {{"message", command("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", "/tmp"}})}})))
      << "a command carried inside another is not rewritten";
}

TEST_F(GuardTest, AFolderReplacedByALinkOrGoneIsNeverFollowed) {
  const fs::path upload = inside("a.txt");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "a.txt") << "y";
  fs::rename(folder, dir.path() / "moved");
  fs::create_symlink(dir.path() / "elsewhere", folder);
  EXPECT_FALSE(passes(command("DOM.setFileInputFiles", {{"files", {upload.string()}}})));
  const auto refused = judge(command("DOM.setFileInputFiles", {{"files", {upload.string()}}}));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->why.find("заменена ссылкой"), std::string::npos) << refused->why;

  // Gone: made again, empty and private, and what is asked of it judged anew.
  fs::remove(folder);
  EXPECT_TRUE(passes(command("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", folder.string()}})));
  struct stat st{};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(GuardTest, AFolderReachedThroughALinkedParentIsStillItself) {
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "via");
  CommandGuard linked{AssistantFolder(dir.path() / "via" / "Tavrix")};
  ASSERT_TRUE(linked.folder().prepare());
  std::ofstream(dir.path() / "real" / "Tavrix" / "a.txt") << "x";
  std::string message = command("DOM.setFileInputFiles", {{"files", {(dir.path() / "real" / "Tavrix" / "a.txt").string()}}});
  message.reserve(message.size() + CommandGuard::paddingBytes);
  EXPECT_FALSE(linked.judge(message, targets)) << "the same folder, named through the link above it";
}

TEST_F(GuardTest, DeviceGrantsStayTheUsers) {
  const std::pair<json, bool> grants[] = {
      {{"notifications"}, true},
      {{"backgroundSync", "durableStorage"}, true},
      {{"geolocation"}, false},
      {{"videoCapture"}, false},
      {{"audioCapture"}, false},
      {{"displayCapture"}, false},
      {{"clipboardReadWrite"}, false},
      {{"notifications", "localNetworkAccess"}, false},
      {{"somethingNewer"}, false},  // unknown: the user's to give
  };
  for (const auto& [list, ok] : grants)
    EXPECT_EQ(passes(command("Browser.grantPermissions", {{"permissions", list}, {"origin", "https://x"}})), ok)
        << list.dump();

  const std::tuple<std::string, std::string, bool> settings[] = {
      {"camera", "granted", false}, {"microphone", "granted", false}, {"clipboard-read", "granted", false},
      {"geolocation", "granted", false}, {"camera", "denied", true}, {"camera", "prompt", true},
      {"notifications", "granted", true},
  };
  for (const auto& [name, setting, ok] : settings)
    EXPECT_EQ(passes(command("Browser.setPermission", {{"permission", {{"name", name}}}, {"setting", setting}})), ok)
        << name << " " << setting;
  EXPECT_FALSE(passes(command("Browser.setPermission", {{"permission", "camera"}, {"setting", "granted"}})));
}

TEST_F(GuardTest, CommandsThatReachPastTheBrowserAreRefusedWhole) {
  for (const char* method : {"Tethering.bind", "Target.exposeDevToolsProtocol", "Target.openDevTools",
                             "Target.getDevToolsTarget", "Extensions.loadUnpacked", "PWA.install",
                             "Cast.startDesktopMirroring", "DeviceAccess.selectPrompt"})
    EXPECT_FALSE(passes(command(method, json::object()))) << method;
  EXPECT_TRUE(passes(command("Tethering.unbind", {{"port", 9222}})));
  EXPECT_FALSE(passes(command("Extensions.loadUnpacked", {{"path", folder.string()}})))
      << "not even from the assistant's folder";
}

TEST_F(GuardTest, KeysMayNotPasteTheMacsClipboard) {
  const std::pair<json, bool> cases[] = {
      {json::array({"selectAll"}), true}, {json::array({"copy", "selectAll"}), true},
      {json::array({"paste"}), false},    {json::array({"Paste"}), false},
      {json::array({"pasteAndMatchStyle"}), false}, {"paste", false},
  };
  for (const auto& [commands, ok] : cases)
    EXPECT_EQ(passes(command("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"commands", commands}})), ok)
        << commands.dump();
}

TEST_F(GuardTest, CommandsCarriedInsideOthersAreJudgedToo) {
  const auto wrap = [](const std::string& inner) {
    return command("Target.sendMessageToTarget", {{"message", inner}, {"sessionId", "S"}});
  };
  EXPECT_TRUE(passes(wrap(command("Page.navigate", {{"url", "https://example.com/"}}))));
  EXPECT_FALSE(passes(wrap(command("Page.navigate", {{"url", "file:///etc/passwd"}}))));
  EXPECT_FALSE(passes(wrap(wrap(command("Page.navigate", {{"url", "file:///etc/passwd"}}))))) << "twice inside";
  EXPECT_FALSE(passes(wrap("{\"id\":1,")));
  EXPECT_FALSE(passes(command("Target.sendMessageToTarget", {{"message", {{"id", 1}}}}))) << "not a text";
  std::string deep = command("Browser.getVersion", json::object());
  for (int i = 0; i < 5; ++i) deep = wrap(deep);
  EXPECT_FALSE(passes(deep)) << "too deep";

  const auto refused = judge(wrap(command("Page.navigate", {{"url", "file:///etc/passwd"}})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->method, "Target.sendMessageToTarget");
  EXPECT_EQ(json::parse(refused->message)["id"], 7) << "answered to the outer command";
}

// A command goes to a session only when the browser opened that session on
// this connection for a page of the web: the pages of the browser's own
// (settings, downloads, print preview, DevTools, an extension, the browser's
// menus) and file: pages take only what lets them run on without the client.
TEST_F(GuardTest, CommandsForASessionGoOnlyToPagesOfTheWeb) {
  targets.learn(attached("W", "T-W", "https://example.com/a"));
  targets.learn(attached("N", "T-N", ""));  // a new tab
  targets.learn(attached("B", "T-B", "chrome://settings/content/camera"));
  targets.learn(attached("U", "T-U", "chrome://omnibox-popup.top-chrome/", "browser_ui"));
  targets.learn(attached("X", "T-X", "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/index.html", "iframe"));
  targets.learn(attached("D", "T-D", "devtools://devtools/bundled/devtools_app.html"));
  targets.learn(attached("F", "T-F", "file:///etc/passwd"));
  const auto to = [](const std::string& session, const std::string& method, const json& params = json::object()) {
    return json{{"id", 3}, {"method", method}, {"params", params}, {"sessionId", session}}.dump();
  };
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"W", "Runtime.evaluate", true},
      {"N", "Runtime.evaluate", true},
      {"B", "Runtime.evaluate", false},
      {"B", "DOM.getDocument", false},
      {"U", "Runtime.evaluate", false},
      {"X", "Runtime.evaluate", false},
      {"D", "Runtime.evaluate", false},
      {"F", "Runtime.evaluate", false},
      {"B", "Runtime.runIfWaitingForDebugger", true},  // the page opened paused for auto-attach runs on
      {"U", "Target.setAutoAttach", true},
      {"D", "Target.detachFromTarget", true},
      {"nobody", "Runtime.evaluate", false},  // never reported by the browser
  };
  for (const auto& [session, method, pass] : cases) EXPECT_EQ(passes(to(session, method)), pass) << session << " " << method;
  EXPECT_FALSE(passes(R"({"id":3,"method":"Runtime.evaluate","sessionId":7})")) << "a session that is no text";

  const auto refused = judge(to("B", "Runtime.evaluate"));
  ASSERT_TRUE(refused);
  const json answer = json::parse(refused->message);
  EXPECT_EQ(answer["sessionId"], "B");
  EXPECT_EQ(answer["error"]["message"],
            "Tavrix: Runtime.evaluate: страница самого браузера (адрес «chrome:…»): у неё права за пределами веба, "
            "ассистенту она недоступна");

  // Attaching: to a target the browser reported as its own, refused; to one
  // it has not reported, passed (the session is judged once reported).
  EXPECT_FALSE(passes(command("Target.attachToTarget", {{"targetId", "T-B"}, {"flatten", true}})));
  EXPECT_TRUE(passes(command("Target.attachToTarget", {{"targetId", "T-W"}, {"flatten", true}})));
  EXPECT_TRUE(passes(command("Target.attachToTarget", {{"targetId", "T-new"}, {"flatten", true}})));
  // A command carried inside another goes to that one's session or target,
  // and never to a session of its own that the browser reported only inside.
  const auto inner = to("W", "Runtime.evaluate");
  EXPECT_TRUE(passes(command("Target.sendMessageToTarget", {{"message", command("Runtime.evaluate", {})}, {"sessionId", "W"}})));
  EXPECT_FALSE(passes(command("Target.sendMessageToTarget", {{"message", command("Runtime.evaluate", {})}, {"sessionId", "B"}})));
  EXPECT_FALSE(passes(command("Target.sendMessageToTarget", {{"message", command("Runtime.evaluate", {})}, {"targetId", "T-new"}})));
  EXPECT_TRUE(passes(command("Target.sendMessageToTarget", {{"message", command("Runtime.evaluate", {})}, {"targetId", "T-W"}})));
  EXPECT_FALSE(passes(command("Target.sendMessageToTarget", {{"message", inner}, {"sessionId", "W"}})));
}

// The table follows the browser: a page that goes to one of the browser's
// own takes no more commands, a detached session none at all.
TEST_F(GuardTest, ASessionIsJudgedByWhatItsTargetIsNow) {
  const std::string evaluate = R"({"id":3,"method":"Runtime.evaluate","sessionId":"W"})";
  targets.learn(attached("W", "T-W", "https://example.com/"));
  ASSERT_TRUE(passes(evaluate));
  const auto changed = [&](const std::string& url) {
    targets.learn(json{{"method", "Target.targetInfoChanged"},
                       {"params", {{"targetInfo", {{"targetId", "T-W"}, {"type", "page"}, {"url", url}}}}}}
                      .dump());
  };
  changed("chrome://history/");
  EXPECT_FALSE(passes(evaluate)) << "navigated to the browser's own page";
  changed("https://example.org/");
  EXPECT_TRUE(passes(evaluate)) << "and back to the web";
  // Told by the page's own events instead, to a client that does not discover
  // targets: its own frame's navigation counts, a child frame's does not.
  const auto navigated = [&](const std::string& frame, const std::string& url) {
    targets.learn(json{{"method", "Page.frameNavigated"},
                       {"params", {{"frame", {{"id", frame}, {"loaderId", "L"}, {"url", url}}}, {"type", "Navigation"}}},
                       {"sessionId", "W"}}
                      .dump());
  };
  navigated("T-W", "chrome://new-tab-page/");
  EXPECT_FALSE(passes(evaluate)) << "its own frame on the new tab page";
  navigated("T-W", "https://example.org/");
  navigated("F-child", "chrome-untrusted://print/x");
  EXPECT_TRUE(passes(evaluate)) << "a child frame's navigation is its own target's";
  targets.learn(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"W","targetId":"T-W"}})");
  EXPECT_FALSE(passes(evaluate)) << "detached";
  targets.learn(attached("W", "T-W", "https://example.com/") + " trailing");  // unreadable: learns nothing
  EXPECT_FALSE(passes(evaluate));
  // Reported inside a session of its parent: the parent's id comes last.
  std::string child = attached("C", "T-C", "https://frame.example/", "iframe");
  child.pop_back();
  targets.learn(child + R"(,"sessionId":"W"})");
  EXPECT_TRUE(passes(R"({"id":4,"method":"Runtime.evaluate","sessionId":"C"})"));
  targets.learn(R"({"method":"Target.targetDestroyed","params":{"targetId":"T-C"}})");
  EXPECT_FALSE(passes(R"({"id":4,"method":"Runtime.evaluate","sessionId":"C"})")) << "its target is gone";
}

TEST(GuardTargets, LearnFromTheBrowsersTargetEventsOnly) {
  const std::pair<std::string, bool> heads[] = {
      {R"({"method":"Target.attachedToTarget","params":{)", true},
      {R"({"method":"Target.detachedFromTarget","params":{)", true},
      {R"({"method":"Target.targetCreated","params":{)", true},
      {R"({"method":"Target.targetInfoChanged","params":{)", true},
      {R"({"method":"Target.targetDestroyed","params":{)", true},
      {R"({"method":"Page.frameNavigated","params":{)", true},
      {R"({"method":"Page.frameStartedNavigating","params":{)", false},
      {R"({"method":"Target.targetCrashed","params":{)", false},
      {R"({"method":"Target.receivedMessageFromTarget","params":{)", false},  // a page's text may be inside
      {R"({"method":"Target.attachedToTargetX")", false},
      {R"({"id":1,"result":{"targetInfos":[]}})", false},
      {R"({"method":"Runtime.consoleAPICalled","params":{"args":["{\"method\":\"Target.attachedToTarget\""]}})", false},
      {R"( {"method":"Target.attachedToTarget")", false},
  };
  for (const auto& [head, taught] : heads) EXPECT_EQ(guard::Targets::teaches(head), taught) << head;
}

TEST(GuardRules, AreOneTableInOrderAndEveryCheckNamesAParameter) {
  int judged = 0;
  for (const auto& rule : guard::commandRules()) {
    EXPECT_FALSE(rule.reason.empty()) << rule.method;
    EXPECT_EQ(rule.param.empty(), rule.check == guard::Check::refused) << rule.method << " " << rule.param;
    if (rule.check != guard::Check::passes) {
      ++judged;
      EXPECT_FALSE(guard::rulesFor(rule.method).empty()) << rule.method;
    }
  }
  EXPECT_GT(judged, 15);
  EXPECT_TRUE(guard::rulesFor("Runtime.evaluate").empty());
  EXPECT_TRUE(guard::rulesFor("Network.setCookie").empty()) << "reviewed rules that pass judge nothing";
}

// docs/security.md shows the table: a row for every rule, with its method,
// parameter and reason.
TEST(GuardDocs, ShowTheWholeTable) {
  const std::string doc = slurp(fs::path(TVX_DOCS_DIR) / "security.md");
  ASSERT_FALSE(doc.empty());
  for (const auto& rule : guard::commandRules()) {
    const std::string row = "| `" + std::string(rule.method) + "` | " +
                            (rule.param.empty() ? "(the command)" : "`" + std::string(rule.param) + "`") + " | ";
    const auto at = doc.find(row);
    ASSERT_NE(at, std::string::npos) << "no row for " << rule.method << " " << rule.param;
    const std::string line = doc.substr(at, doc.find('\n', at) - at);
    EXPECT_NE(line.find(std::string(rule.reason)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tvx::test
