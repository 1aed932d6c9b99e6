// The tvx-devservice program: its arguments, its info file, and its orderly
// end on SIGINT and SIGTERM with agents and assistants connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/sys/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tools/testserver/child_process.hpp"
#include "tools/testserver/http_server.hpp"
#include "tools/testserver/ws_peer.hpp"

namespace tvx::devservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testserver::ChildProcess;
using testserver::WsPeer;

// Each round starts a fresh program in its own folder. Port 0 keeps it clear of ports already in
// use, so the addresses have to come from the info file.
TEST(DevServiceProgram, StopsInOrderOnSigintAndSigterm) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::TempDir dir;
    const fs::path info = dir.path() / "info.json";
    ChildProcess service({TVX_DEVSERVICE, "--port", "0", "--info", info.string()}, {}, dir.path() / "out.log");
    ASSERT_TRUE(service.waitForOutput("pairing code"));
    // The info file need not exist yet when the output line appears. 1000 polls of 10 ms give it
    // about ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(info); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(info));
    const json j = json::parse(test::slurp(info));
    for (const char* key : {"web", "relay", "assistant", "admin", "code"}) EXPECT_FALSE(j[key].get<std::string>().empty()) << key;
    EXPECT_EQ(j["code"].get<std::string>().size(), 8u);
    EXPECT_TRUE(j["web"].get<std::string>().ends_with("/app"));

    // A connected agent hears the service go away (close 1001) and does not hold it up.
    HttpRequest pairing;
    pairing.method = "POST";
    pairing.url = j["web"].get<std::string>() + "/api/mac/pair";
    pairing.headers = {"Content-Type: application/json", "X-TVX: 1"};
    pairing.body = json{{"code", j["code"]}, {"name", "Mac"}}.dump();
    pairing.direct = true;
    auto paired = httpExchange(pairing);
    ASSERT_TRUE(paired && paired->status == 200);
    const json answer = json::parse(paired->body);
    EXPECT_EQ(answer["relay"], j["relay"]);
    auto control = WsPeer::connect(answer["relay"].get<std::string>() + "/agent",
                                   {{"Authorization", "Bearer " + answer["token"].get<std::string>()}});
    // Reading the greeting first shows that the relay has taken this agent on before the signal is
    // sent. Without it the signal could race the connection's setup.
    ASSERT_TRUE(control && control->receive());
    service.signal(sig);
    // The agent's side is still open here. Exit status 0 within ten seconds shows that the program
    // does not wait for its peers to leave.
    ASSERT_EQ(service.wait(10s), 0) << service.output();
    ASSERT_TRUE(control->waitClosed());
    EXPECT_EQ(control->closeCode(), 1001);
    EXPECT_TRUE(service.waitForOutput("devservice: stopped"));
    // The info file goes with the program, so its presence does not suggest a service that has
    // ended.
    EXPECT_FALSE(fs::exists(info));
  }
}

// Two kinds of failure have their own exit status: 2 with the usage text for bad arguments, 1 with
// "cannot listen" when the arguments are fine but the port is not free.
TEST(DevServiceProgram, RefusesBadArgumentsAndATakenPort) {
  // In order: a missing value, a value that is no number, a port above 65535, an unknown option
  // and a negative time.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--bogus", "1"}, {"--open-timeout", "-1"}}) {
    std::vector<std::string> argv = {TVX_DEVSERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProgramRun run = test::runProgram(argv);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  // This server must stay alive until the program has run, since it is what occupies the port.
  testserver::HttpServer taken([](const testserver::RecordedRequest&) { return testserver::CannedReply{}; });
  const test::ProgramRun run = test::runProgram({TVX_DEVSERVICE, "--port", std::to_string(taken.port())});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot listen"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tvx::devservice
