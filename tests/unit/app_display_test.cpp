// The status display: every row of the display table, the defaults for bad
// status files, the pause item and the pause toggle.
#include <gtest/gtest.h>

#include "common/endpoints.hpp"
#include "tests/support/app_fixture.hpp"

namespace tvx::app::test {
namespace {

struct DisplayCase {
  const char* name;
  bool paired;
  bool agentRunning;
  std::optional<std::string> status;  // status.json's bytes; none: no file
  const char* symbol;
  const char* tip;
  std::string stateLine;
  const char* detail;
  const char* pauseTitle;
  bool pauseEnabled;
};

const std::string offlineLine = "○ Нет связи с " + std::string(endpoints::serviceHost);

const DisplayCase displayCases[] = {
    // Row 1: unpaired, whatever the file and the agent say.
    {"unpaired", false, false, R"({"state":"online","sessions":2})", "questionmark.circle",
     "Tavrix: Mac не подключён", "○ Mac не подключён к ассистенту",
     "Нажмите «Подключить…» и введите код из кабинета", "Пауза", false},
    {"unpaired with agent", false, true, R"({"state":"online"})", "questionmark.circle",
     "Tavrix: Mac не подключён", "○ Mac не подключён к ассистенту",
     "Нажмите «Подключить…» и введите код из кабинета", "Пауза", false},
    // Row 2: online and paused.
    {"paused", true, true, R"({"state":"online","paused":true,"sessions":1})", "pause.circle", "Tavrix: пауза",
     "⏸ Пауза — браузер закрыт для ассистента", "Снимите паузу, чтобы вернуть доступ", "Снять паузу", true},
    // Row 3: online with sessions.
    {"working", true, true, R"({"state":"online","paused":false,"sessions":3})", "globe.americas.fill",
     "Tavrix: ассистент работает в браузере", "● Ассистент сейчас работает в браузере",
     "Всё видно в отдельном окне Chrome", "Пауза", true},
    // Row 4: online, no sessions (zero, negative, missing, of another type).
    {"online", true, true, R"({"state":"online","sessions":0})", "globe", "Tavrix: на связи",
     "● На связи — ассистент может открыть браузер", "Окно Chrome откроется, когда понадобится", "Пауза", true},
    {"negative sessions", true, true, R"({"state":"online","sessions":-2})", "globe", "Tavrix: на связи",
     "● На связи — ассистент может открыть браузер", "Окно Chrome откроется, когда понадобится", "Пауза", true},
    {"sessions as a string", true, true, R"({"state":"online","sessions":"3"})", "globe", "Tavrix: на связи",
     "● На связи — ассистент может открыть браузер", "Окно Chrome откроется, когда понадобится", "Пауза", true},
    {"paused as a string", true, true, R"({"state":"online","paused":"true"})", "globe", "Tavrix: на связи",
     "● На связи — ассистент может открыть браузер", "Окно Chrome откроется, когда понадобится", "Пауза", true},
    // Row 5: offline; a pause shows in the title but cannot be lifted.
    {"offline", true, true, R"({"state":"offline","error":"x"})", "network.slash", "Tavrix: нет связи", offlineLine,
     "Проверьте интернет — переподключусь сам", "Пауза", false},
    {"offline paused", true, true, R"({"state":"offline","paused":true})", "network.slash", "Tavrix: нет связи",
     offlineLine, "Проверьте интернет — переподключусь сам", "Снять паузу", false},
    // Row 6: everything else.
    {"connecting", true, true, R"({"state":"connecting"})", "network", "Tavrix: подключаюсь", "… Подключаюсь", "",
     "Пауза", false},
    {"capitalised", true, true, R"({"state":"Online"})", "network", "Tavrix: подключаюсь", "… Подключаюсь", "",
     "Пауза", false},
    {"state as a number", true, true, R"({"state":5})", "network", "Tavrix: подключаюсь", "… Подключаюсь", "",
     "Пауза", false},
    {"no agent, stale online file", true, false, R"({"state":"online","sessions":1})", "network",
     "Tavrix: подключаюсь", "… Подключаюсь", "", "Пауза", false},
    {"status missing", true, true, std::nullopt, "network", "Tavrix: подключаюсь", "… Подключаюсь", "", "Пауза",
     false},
    {"status empty", true, true, "", "network", "Tavrix: подключаюсь", "… Подключаюсь", "", "Пауза", false},
    {"status an array", true, true, R"([{"state":"online"}])", "network", "Tavrix: подключаюсь", "… Подключаюсь",
     "", "Пауза", false},
    {"status a bare string", true, true, R"("online")", "network", "Tavrix: подключаюсь", "… Подключаюсь", "",
     "Пауза", false},
    {"status cut short", true, true, R"({"state":"onl)", "network", "Tavrix: подключаюсь", "… Подключаюсь", "",
     "Пауза", false},
};

class DisplayTest : public AppTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayTest, ShowsTheRowOfItsState) {
  const DisplayCase& c = GetParam();
  writeDevice();  // the agent starts at launch; the case then sets the pairing
  start();
  if (!c.agentRunning) {
    std::filesystem::remove(paths.cfgURL);
    platform.processes[0]->end(0);
    platform.runPosted();
  }
  if (!c.paired) std::filesystem::remove(paths.cfgURL);
  if (c.paired && !std::filesystem::exists(paths.cfgURL)) writeDevice();
  if (c.status) writeStatus(*c.status);
  app->refresh();

  const FakeStatusItem& item = platform.statusItem();
  ASSERT_NE(item.image, nullptr);
  EXPECT_EQ(item.image->name, c.symbol);
  EXPECT_EQ(item.image->description, c.tip);
  EXPECT_TRUE(item.image->isTemplate);
  EXPECT_EQ(item.title, "");
  EXPECT_EQ(item.toolTip, c.tip);
  EXPECT_EQ(platform.stateLine(), c.stateLine);
  EXPECT_EQ(platform.detailLine(), c.detail);
  EXPECT_EQ(platform.item(Action::togglePause)->title, c.pauseTitle);
  EXPECT_EQ(platform.item(Action::togglePause)->enabled, c.pauseEnabled);
  EXPECT_EQ(platform.item(Action::pairDialog)->title, c.paired ? "Подключить заново (новый код)…" : "Подключить…");
}

INSTANTIATE_TEST_SUITE_P(Rows, DisplayTest, ::testing::ValuesIn(displayCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

using IconTest = AppTest;

TEST_F(IconTest, MissingSymbolShowsTextAndKeepsThePreviousImage) {
  start();
  platform.missingSymbols = {"network.slash"};
  writeDevice();
  app->startAgent();
  writeStatus(R"({"state":"offline"})");
  app->refresh();
  const FakeStatusItem& item = platform.statusItem();
  EXPECT_EQ(item.title, "TVX");
  ASSERT_NE(item.image, nullptr);
  EXPECT_EQ(item.image->name, "questionmark.circle") << "the image from the launch refresh stays";
  EXPECT_EQ(item.toolTip, "Tavrix: нет связи");
  platform.missingSymbols.clear();
  app->refresh();
  EXPECT_EQ(item.title, "");
  EXPECT_EQ(item.image->name, "network.slash");
}

TEST_F(IconTest, StatusItemWithoutButtonIsTolerated) {
  platform.statusItemHasButton = false;
  start();
  app->refresh();
  EXPECT_EQ(platform.statusItem().toolTip, "");
  EXPECT_EQ(platform.stateLine(), "○ Mac не подключён к ассистенту");
}

TEST_F(IconTest, LoginCheckMarkFollowsTheFileAtEachTick) {
  platform.defaults["loginAsked"] = true;
  start();
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
  write(paths.plistURL, "someone's plist");
  platform.fireTimers();
  EXPECT_TRUE(platform.item(Action::toggleLogin)->checked);
  std::filesystem::remove(paths.plistURL);
  platform.fireTimers();
  EXPECT_FALSE(platform.item(Action::toggleLogin)->checked);
}

TEST_F(IconTest, ReadStatusReturnsTheObjectOrNothing) {
  start();
  writeStatus(R"({"state":"online","device":"Mac","updated":1})");
  EXPECT_EQ(app->readStatus().size(), 3u);
  writeStatus("[1,2]");
  EXPECT_TRUE(app->readStatus().empty());
  writeStatus("{\"state\":\"\xff\"}");  // not UTF-8
  EXPECT_TRUE(app->readStatus().empty());
  std::filesystem::remove(paths.statusURL);
  std::filesystem::create_directories(paths.statusURL);  // unreadable as a file
  EXPECT_TRUE(app->readStatus().empty());
}

struct PauseCase {
  const char* name;
  std::optional<std::string> status;
  const char* sent;
};

class PauseTest : public AppTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, SendsResumeOnlyWhenTheFileSaysPaused) {
  writeDevice();
  writeStatus(R"({"state":"online","paused":false})");
  start();
  const std::string before = platform.item(Action::togglePause)->title;
  if (GetParam().status)
    writeStatus(*GetParam().status);
  else
    std::filesystem::remove(paths.statusURL);
  ASSERT_TRUE(platform.item(Action::togglePause)->choose());
  EXPECT_EQ(agentInput(0).written, GetParam().sent);
  // Nothing local changes: the display waits for the agent's next status.
  EXPECT_EQ(platform.item(Action::togglePause)->title, before);
  EXPECT_TRUE(platform.pendingDelays().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseTest,
                         ::testing::Values(PauseCase{"paused", R"({"state":"online","paused":true})", "resume\n"},
                                           PauseCase{"notPaused", R"({"state":"online","paused":false})", "pause\n"},
                                           PauseCase{"missingKey", R"({"state":"online"})", "pause\n"},
                                           PauseCase{"notBoolean", R"({"paused":1})", "pause\n"},
                                           PauseCase{"noFile", std::nullopt, "pause\n"},
                                           PauseCase{"garbage", "not json", "pause\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvx::app::test
