/*
 * Checks the stored pairing record, the computer's name and the pairing request that joins them.
 * pair() posts a code and the name to the service, takes a token and a relay address from the
 * reply, and stores all but the code in device.json, which loadCfg reads back. The relay address
 * is judged both when it arrives and when the record is loaded. A local HTTP server plays the
 * service, and the sandbox supplies the settings, the folder and the scutil tool. Failed pairings
 * are checked to leave the disk as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/device.hpp"
#include "agent/settings.hpp"
#include "agent/timings.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/http_server.hpp"

namespace tvx {
namespace {

using test::AgentSandbox;
using test::modeOf;
using test::slurp;
using testserver::CannedReply;
using testserver::HttpServer;
using testserver::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- device.json ----------------------------------------------------------

class DeviceRecord : public ::testing::Test {
 protected:
  AgentSandbox box;
};

TEST_F(DeviceRecord, SavedInItsExactLayoutAndModes) {
  ASSERT_TRUE(saveCfg(box.process().settings, {"tok-1", "wss://relay.example/r", "Ann's \"Mac\" <1>"}));
  EXPECT_EQ(slurp(box.process().settings.cfgPath),
            "{\n  \"token\": \"tok-1\",\n  \"relay\": \"wss://relay.example/r\",\n"
            "  \"name\": \"Ann's \\\"Mac\\\" \\u003c1\\u003e\"\n}");
  // The file holds the bearer token, so neither it nor its folder may be open to other users.
  EXPECT_EQ(modeOf(box.process().settings.cfgPath), 0600u);
  EXPECT_EQ(modeOf(box.support()), 0700u);
  auto loaded = loadCfg(box.process().settings);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Name, "Ann's \"Mac\" <1>");
}

TEST_F(DeviceRecord, RewriteReplacesTheFileWholeAndLeavesNoTemporary) {
  // The first record is the longer one on purpose: writing the second over it in place would leave
  // a tail behind, and loadCfg refuses text after the object.
  ASSERT_TRUE(saveCfg(box.process().settings, {"a-much-longer-first-token", "wss://one", "first"}));
  ASSERT_TRUE(saveCfg(box.process().settings, {"t2", "", ""}));
  auto loaded = loadCfg(box.process().settings);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Token, "t2");
  EXPECT_EQ(loaded->Relay, "");  // an empty relay is no complaint
  // Counts what is in the support folder: device.json alone, so a temporary file left by either
  // save would make it two.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(box.support())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(DeviceRecord, KeysMatchWithoutRegardToCaseAndOthersAreIgnored) {
  box.writeDevice(R"({"TOKEN":"t","Relay":"wss://r","nAmE":"n","extra":[1,2]})");
  auto loaded = loadCfg(box.process().settings);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Token, "t");
  EXPECT_EQ(loaded->Relay, "wss://r");
  EXPECT_EQ(loaded->Name, "n");
}

// A record is usable only with a token that is a non-empty string. Missing, empty or numeric
// tokens get the same message as text that is no JSON object, and so does a good object with
// something after it.
TEST_F(DeviceRecord, DamagedRecordsAreReportedAsDamaged) {
  for (const char* text : {"", "not json", "[1,2]", R"({"token":""})", R"({"relay":"ws://r"})",
                           R"({"token":5})", R"({"token":"t"} trailing)", "null"}) {
    box.writeDevice(text);
    auto loaded = loadCfg(box.process().settings);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().text, "повреждены настройки") << text;
  }
}

// ws carries the bearer token in the clear: only to this computer. Judged on
// the address as the dialer parses it: libcurl takes one to three slashes and
// the scheme in any case. The second member is the refusal ("" accepted).
const std::string clear = "адрес сервера без шифрования (ws://) допустим только для этого компьютера: ";
const std::pair<const char*, std::string> relayCases[] = {
    {"wss://relay.tavrix.ai", ""},
    {"", ""},
    {"ws://127.0.0.1:8771", ""},
    {"ws://127.5.6.7/r", ""},
    {"WS://LOCALHOST:1", ""},
    {"ws://[::1]:8771", ""},
    {"wss:/relay.tavrix.ai", ""},
    {"ws://relay.tavrix.ai", clear + "ws://relay.tavrix.ai"},
    {"ws://10.0.0.1:8771", clear + "ws://10.0.0.1:8771"},
    {"ws://127.0.0.1.evil.example", clear + "ws://127.0.0.1.evil.example"},
    {"ws://127.0.0.1@evil.example/", clear + "ws://127.0.0.1@evil.example/"},  // the host is after the "@"
    {"ws://[::ffff:10.0.0.1]/", clear + "ws://[::ffff:10.0.0.1]/"},
    {"ws:/192.0.2.2:18080", clear + "ws:/192.0.2.2:18080"},
    {"WS:/192.0.2.2:18080", clear + "WS:/192.0.2.2:18080"},
    {"ws:///192.0.2.2", clear + "ws:///192.0.2.2"},
    {"ws:", "неверный адрес ws:"},
    {"https://relay.tavrix.ai", "адрес не ws и не wss: https://relay.tavrix.ai"},
};

TEST_F(DeviceRecord, AnUnencryptedRelayElsewhereThanThisComputerIsRefused) {
  for (const auto& [relay, refusal] : relayCases) {
    // The relay goes into the JSON as it stands, so an entry in relayCases must not contain a
    // quote or a backslash.
    box.writeDevice(R"({"token":"t","relay":")" + std::string(relay) + R"("})");
    auto loaded = loadCfg(box.process().settings);
    EXPECT_EQ(loaded.has_value(), refusal.empty()) << relay;
    if (!loaded) {
      EXPECT_EQ(loaded.error().text, refusal) << relay;
    }
  }
}

// An absent record is told apart from a damaged one: the error names the file and the system's
// reason.
TEST_F(DeviceRecord, MissingRecordGivesTheFileSystemError) {
  auto loaded = loadCfg(box.process().settings);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().text, HasSubstr("device.json"));
  EXPECT_THAT(loaded.error().text, HasSubstr("No such file"));
}

// --- computer name ----------------------------------------------------------

TEST_F(DeviceRecord, ComputerNameFromScutilTrimmed) {
  // The no-break space at the end is trimmed like an ordinary one; the space and the apostrophe
  // inside the name stay.
  box.tools().setComputerName("  Ann’s MacBook\u00a0");
  EXPECT_EQ(computerName(), "Ann’s MacBook");
  auto calls = box.tools().calls("scutil");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"scutil", "--get", "ComputerName"}));
}

TEST_F(DeviceRecord, ComputerNameFallsBackToTheHostName) {
  // The array is zeroed and its last byte held back, because gethostname need not terminate a name
  // that it cuts short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  box.tools().setComputerName("");  // set, but to nothing: one byte is not a name
  EXPECT_EQ(computerName(), host);
  box.tools().setComputerName(std::nullopt);  // never set: scutil fails
  EXPECT_EQ(computerName(), host);
  box.tools().remove("scutil");
  EXPECT_EQ(computerName(), host);
}

// --- pairing ----------------------------------------------------------------

class Pairing : public DeviceRecord {
 protected:
  // A fixed name lets the tests compare the request body and the stored record exactly.
  void SetUp() override { box.tools().setComputerName("Ann's Mac"); }
  // Replaces apiBase and keeps the other settings. pair() appends "/api/mac/pair" to it, so the
  // default gives "/app/api/mac/pair".
  void useServer(const HttpServer& server, const std::string& path = "/app") {
    Settings s = box.process().settings;
    s.apiBase = server.url() + path;
    box.process().settings = s;
  }
  // The handler copies its arguments and can outlive this call. With an empty reason the status
  // line carries the standard phrase, as in "500 Internal Server Error".
  static HttpServer::Handler reply(int status, std::string body, std::string reason = "") {
    return [=](const RecordedRequest&) {
      return CannedReply{status, reason, {{"Content-Type", "application/json"}}, body};
    };
  }
};

TEST_F(Pairing, SpeaksTheApiExactlyAndStoresTheRecord) {
  HttpServer server(reply(200, R"({"token":"tok-9","relay":"wss://relay.tavrix.ai"})"));
  useServer(server);
  ASSERT_TRUE(pair(box.process(), "ab12 Cd"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/app/api/mac/pair");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-TVX"), "1");
  // The code is sent just as it was passed, with its case and inner space; trimming what the user
  // typed is done before pair().
  EXPECT_EQ(r.body, R"({"code":"ab12 Cd","name":"Ann's Mac"})");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // There is no token to present yet. An Expect header would have the client wait for an interim
  // answer before it sent the body.
  EXPECT_FALSE(r.hasHeader("Authorization"));
  EXPECT_FALSE(r.hasHeader("Expect"));

  auto stored = loadCfg(box.process().settings);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "tok-9");
  EXPECT_EQ(stored->Relay, "wss://relay.tavrix.ai");
  // The reply has no name in it, so this is the one that was sent.
  EXPECT_EQ(stored->Name, "Ann's Mac");
}

TEST_F(Pairing, BaseUrlIsConcatenatedAsGiven) {
  HttpServer server(reply(200, R"({"token":"t"})"));
  useServer(server, "/app/");
  ASSERT_TRUE(pair(box.process(), "c"));
  EXPECT_EQ(server.requests().at(0).target, "/app//api/mac/pair");
  EXPECT_EQ(loadCfg(box.process().settings)->Relay, "");  // stored as received, even empty
}

TEST_F(Pairing, ReplyMembersMatchWithoutRegardToCase) {
  // The second body has text after the object and is accepted, which device.json would not be:
  // replies are read more leniently than the stored record.
  for (const char* body : {R"({"Token":"T1","Relay":"wss://r1"})", R"({"TOKEN":"T2","RELAY":"wss://r2"} junk)"}) {
    HttpServer server(reply(200, body));
    useServer(server);
    ASSERT_TRUE(pair(box.process(), "c")) << body;
    EXPECT_EQ(loadCfg(box.process().settings)->Relay.substr(0, 5), "wss:/") << body;
  }
}

// Without a token pairing fails, even on status 200. A non-empty "error" string is shown as it is;
// when it is absent, empty or not a string, the status line stands in for it.
TEST_F(Pairing, FailuresCarryTheServersReasonOrTheStatusLine) {
  struct Case {
    int status;
    std::string reason, body, expected;
  } cases[] = {
      {403, "", R"({"error":"Код устарел. Получите новый в кабинете."})", "Код устарел. Получите новый в кабинете."},
      {500, "", "<html><body>oops</body></html>", "500 Internal Server Error"},
      {404, "", "", "404 Not Found"},
      {200, "", "", "200 OK"},
      {200, "", R"({"token":"","error":""})", "200 OK"},
      {200, "", R"({"error":"нет такого кода"})", "нет такого кода"},
      {418, "Short And Stout", R"({"Error":5})", "418 Short And Stout"},
  };
  // An earlier pairing that must survive: a failed attempt may not cost the user a working record.
  box.writeDevice(R"({"token":"old"})");
  for (const Case& c : cases) {
    HttpServer server(reply(c.status, c.body, c.reason));
    useServer(server);
    auto paired = pair(box.process(), "c");
    ASSERT_FALSE(paired) << c.body;
    EXPECT_EQ(paired.error().text, c.expected);
    EXPECT_EQ(slurp(box.process().settings.cfgPath), R"({"token":"old"})");  // untouched
  }
}

// Checked before anything is saved, with the same message loadCfg gives, so an address that could
// not be loaded later is not stored.
TEST_F(Pairing, AnUnencryptedRelayElsewhereIsRefusedAndNothingStored) {
  for (const std::string relay : {"ws://relay.tavrix.ai", "ws:/192.0.2.2:18080", "WS:/192.0.2.2:18080"}) {
    HttpServer server(reply(200, R"({"token":"t","relay":")" + relay + R"("})"));
    useServer(server);
    auto paired = pair(box.process(), "c");
    ASSERT_FALSE(paired) << relay;
    EXPECT_EQ(paired.error().text, "адрес сервера без шифрования (ws://) допустим только для этого компьютера: " + relay);
    EXPECT_FALSE(std::filesystem::exists(box.process().settings.cfgPath));
  }
  // The counterpart: ws to a loopback address is accepted, so the refusals above concern the host
  // and not the scheme alone.
  HttpServer local(reply(200, R"({"token":"t","relay":"ws://127.0.0.1:8771"})"));
  useServer(local);
  EXPECT_TRUE(pair(box.process(), "c"));
}

TEST_F(Pairing, AHugeReplyIsRefusedAfterItsFirst64KiB) {
  // 8 << 20 is 8,388,608 bytes, 128 times the limit of 65,536. The body is well-formed JSON with
  // an "error" in it, yet the message gives the size limit and the status line.
  const std::string huge = R"({"error":")" + std::string(8 << 20, 'x') + R"("})";
  HttpServer server(reply(403, huge));
  useServer(server);
  auto paired = pair(box.process(), "c");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().text, "ответ сервера длиннее 64 КиБ: 403 Forbidden");
  EXPECT_FALSE(std::filesystem::exists(box.process().settings.cfgPath));
}

TEST_F(Pairing, NoAnswerWithinTheLimitIsNoConnection) {
  HttpServer server([](const RecordedRequest&) {
    // A reply that would pair if it were waited for; it is held back for 30 seconds, a hundred
    // times the limit set below.
    return CannedReply{200, "", {}, R"({"token":"late"})", std::chrono::seconds(30)};
  });
  useServer(server);
  box.process().timings.pairTimeout = std::chrono::milliseconds(300);
  auto paired = pair(box.process(), "c");
  // Put back before the checks, since a failing ASSERT leaves the test at once.
  box.process().timings = Timings{};
  ASSERT_FALSE(paired);
  EXPECT_THAT(paired.error().text, StartsWith("нет связи с tavrix.ai: "));
  EXPECT_THAT(paired.error().text, HasSubstr("timed out"));
  EXPECT_FALSE(std::filesystem::exists(box.process().settings.cfgPath));
}

TEST_F(Pairing, UnreachableOrMalformedServiceIsNoConnection) {
  // A port where no server is expected, text that is no URL and a scheme other than HTTP: all must
  // give the prefix for a lost connection.
  for (const char* base : {"http://127.0.0.1:1/app", "not a url", "ftp://127.0.0.1/app"}) {
    Settings s = box.process().settings;
    s.apiBase = base;
    box.process().settings = s;
    auto paired = pair(box.process(), "c");
    ASSERT_FALSE(paired) << base;
    EXPECT_THAT(paired.error().text, StartsWith("нет связи с tavrix.ai: ")) << base;
  }
}

TEST_F(Pairing, SupportFolderThatIsAFileFailsWithAWriteError) {
  std::filesystem::create_directories(box.support().parent_path());
  // A plain file takes the support folder's path, so device.json cannot be created under it. The
  // server has already handed out a token by then, and pair() still reports failure.
  std::ofstream(box.support()) << "in the way";
  HttpServer server(reply(200, R"({"token":"t"})"));
  useServer(server);
  auto paired = pair(box.process(), "c");
  ASSERT_FALSE(paired);
  EXPECT_THAT(paired.error().text, HasSubstr("device.json"));
}

}  // namespace
}  // namespace tvx
