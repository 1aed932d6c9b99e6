/*
 * Checks the status record the agent writes to status.json in its support folder, and the two
 * calls that probe and take the instance lock on agent.lock. The status tests pass setStatus flat
 * key and value lists, then read the file back from disk, so they judge bytes, modes and leftovers
 * instead of what is in memory. The lock tests hold flock themselves to play another agent. A
 * fixture gives each test a fresh sandbox whose support folder does not exist yet, so a test that
 * needs something in it beforehand creates the folder first.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/settings.hpp"
#include "agent/status.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx {
namespace {

using test::AgentSandbox;
using test::modeOf;
using test::slurp;
using nlohmann::json;

class StatusFile : public ::testing::Test {
 protected:
  AgentSandbox box;
  // Reads and parses the file anew at each call, so two calls around a setStatus see different
  // records. A half-written file makes the parse throw, which is what the concurrency test relies
  // on.
  json written() const { return json::parse(slurp(box.support() / "status.json")); }
};

TEST_F(StatusFile, EveryWriteCarriesPausedSessionsAndTime) {
  const auto before = std::time(nullptr);
  box.process().setStatus();
  const json s = written();
  EXPECT_EQ(s["paused"], false);
  EXPECT_EQ(s["sessions"], 0);
  // Both times are whole seconds, so a write within the same second gives an equal value; a strict
  // comparison would fail then.
  EXPECT_GE(s["updated"].get<std::int64_t>(), before);
  EXPECT_TRUE(s.contains("state"));  // the record's earlier entries stay

  box.process().status.paused() = true;
  // Takes a change, not a total: 0 + 2 gives the 2 expected below. Neither this nor the paused
  // flag is passed to setStatus, yet the next write carries both.
  box.process().status.changeSessions(+2);
  box.process().setStatus({"state", "online"});
  EXPECT_EQ(written()["paused"], true);
  EXPECT_EQ(written()["sessions"], 2);
}

TEST_F(StatusFile, PairsApplyInOrderAndAFinalKeyIsIgnored) {
  box.process().setStatus({"state", "offline", "state", "online"});
  EXPECT_EQ(written()["state"], "online");
  // Three arguments make one pair and a key without a value: "error" is stored, "device" is
  // dropped.
  box.process().setStatus({"error", "x", "device"});
  EXPECT_EQ(written()["error"], "x");
  // The contains check must come first: operator[] on a json that lacks the key inserts null, and
  // the comparison would then hold for a key that was never written.
  EXPECT_FALSE(written().contains("device") && written()["device"] == nullptr);
}

TEST_F(StatusFile, KeysStayUntilOverwritten) {
  box.process().setStatus({"state", "offline", "error", "нет связи"});
  box.process().setStatus({"state", "online", "since", 1700000000L});
  EXPECT_EQ(written()["error"], "нет связи");
  EXPECT_EQ(written()["state"], "online");
}

TEST_F(StatusFile, CompactByteOrderedWithHtmlEscapes) {
  // The pairs come in byte order here, but paused and sessions have to land between last_session
  // and since, so the record is sorted as a whole and not just appended to.
  box.process().setStatus({"device", "Ann's <Mac> & co", "error", "e", "last_session", 5, "since", 7, "state", "online"});
  const std::string text = slurp(box.support() / "status.json");
  // The time cannot be foretold, so it is taken from the file itself and put into the expected
  // text.
  const std::string updated = std::to_string(written()["updated"].get<std::int64_t>());
  EXPECT_EQ(text, R"({"device":"Ann's \u003cMac\u003e \u0026 co","error":"e","last_session":5,)"
                  R"("paused":false,"sessions":0,"since":7,"state":"online","updated":)" + updated + "}");
}

TEST_F(StatusFile, ModesAndNoTemporaryLeftBehind) {
  box.process().setStatus({"state", "connecting"});
  EXPECT_EQ(modeOf(box.support()), 0700u);
  EXPECT_EQ(modeOf(box.support() / "status.json"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(box.support() / "status.json.tmp"));
}

TEST_F(StatusFile, FailedWriteKeepsTheOldFileSilently) {
  box.process().setStatus({"state", "online"});
  const std::string before = slurp(box.support() / "status.json");
  // A folder cannot be opened for writing even by root, whom a mere permission bit would not stop.
  std::filesystem::create_directory(box.support() / "status.json.tmp");  // the temporary cannot be written
  box.process().setStatus({"state", "offline"});
  EXPECT_EQ(slurp(box.support() / "status.json"), before);
}

TEST_F(StatusFile, SupportFolderThatCannotBeMadeIsSilent) {
  // Only the parent is made, so that a plain file can take the support folder's own name.
  std::filesystem::create_directories(box.support().parent_path());
  std::ofstream(box.support()) << "a file where the folder belongs";
  box.process().setStatus({"state", "online"});
  EXPECT_EQ(slurp(box.support()), "a file where the folder belongs");
}

TEST_F(StatusFile, AnExistingSupportFolderOpenToOthersIsClosedToThem) {
  std::filesystem::create_directories(box.support());
  std::filesystem::permissions(box.support(), std::filesystem::perms(0755));
  box.process().setStatus({"state", "online"});
  EXPECT_EQ(modeOf(box.support()), 0700u);
}

// Links at the agent's files in the support folder would make it write, create
// or truncate a file of someone else's choosing: never followed, and logged.
TEST_F(StatusFile, ALinkInTheTemporarysPlaceIsNotFollowedAndIsLogged) {
  test::TempDir other;
  const auto victim = other.path() / "victim";
  std::ofstream(victim) << "precious";
  std::filesystem::create_directories(box.support());
  std::filesystem::create_symlink(victim, box.support() / "status.json.tmp");
  box.process().setStatus({"state", "online"});
  EXPECT_EQ(slurp(victim), "precious");
  // The write is given up as a whole: status.json is not written directly when its temporary
  // cannot be opened.
  EXPECT_FALSE(std::filesystem::exists(box.support() / "status.json"));
  EXPECT_THAT(box.logLines(), ::testing::ElementsAre(::testing::StartsWith(
                                  "status.json: open " + (box.support() / "status.json.tmp").string() + ": ")));
}

TEST_F(StatusFile, ConcurrentWritersNeverTearTheFile) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      // Thread t writes t * 100 + i, so thread 2 writes 200 to 249 and no two of the 200 writes
      // carry the same value.
      for (int i = 0; i < 50; ++i) box.process().setStatus({"state", "online", "last_session", t * 100 + i});
    });
  for (auto& w : writers) w.join();
  // Which writer comes last is undecided, so only the file being whole JSON is checked, not its
  // values.
  EXPECT_NO_THROW(written());
}

class InstanceProbe : public ::testing::Test {
 protected:
  AgentSandbox box;
};

TEST_F(InstanceProbe, FreeLockIsFalseAndLeavesAnEmptyLockFile) {
  std::filesystem::create_directories(box.support());
  EXPECT_FALSE(running(box.support()));
  EXPECT_TRUE(std::filesystem::exists(box.support() / "agent.lock"));
  EXPECT_EQ(std::filesystem::file_size(box.support() / "agent.lock"), 0u);
  EXPECT_EQ(modeOf(box.support() / "agent.lock"), 0600u);
  EXPECT_FALSE(running(box.support()));  // the probe released what it took
}

TEST_F(InstanceProbe, HeldLockIsTrue) {
  std::filesystem::create_directories(box.support());
  // flock locks belong to the open file, so a second open in this process conflicts.
  int holder = ::open((box.support() / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Non-blocking, so a lock that is unexpectedly taken fails the test at once instead of hanging
  // it.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(running(box.support()));
  ::close(holder);
  // Closing the only descriptor released the lock, though the lock file itself is still there: the
  // answer depends on the lock and not on the file.
  EXPECT_FALSE(running(box.support()));
}

TEST_F(InstanceProbe, ALinkInTheLockFilesPlaceIsNotFollowedAndIsLogged) {
  test::TempDir other;
  std::filesystem::create_directories(box.support());
  // The link's target does not exist. An open that creates files and follows links would make it,
  // so its absence afterwards shows the link was not followed.
  std::filesystem::create_symlink(other.path() / "created-by-the-agent", box.support() / "agent.lock");
  EXPECT_FALSE(running(box.support()));
  EXPECT_EQ(lockInstance(box.support()), InstanceLock::unavailable);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "created-by-the-agent"));
  const auto lines = box.logLines();
  // One line from the probe and one from the attempt to take the lock; neither failure is silent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("agent.lock: "));
}

TEST_F(InstanceProbe, MissingSupportFolderIsFalseAndNotCreated) {
  EXPECT_FALSE(running(box.support()));
  EXPECT_FALSE(std::filesystem::exists(box.support()));
}

}  // namespace
}  // namespace tvx
