// One update attempt against a real HTTP server: the installation, its failure
// at every step and what each leaves on disk, someone beside the bundle acting
// between the steps, and the moves of the swap.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/sys/fd.hpp"
#include "common/text/text.hpp"
#include "agent/timings.hpp"
#include "agent/update/install.hpp"
#include "agent/update/verify.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/update_bundles.hpp"
#include "tests/support/zip_writer.hpp"
#include "tools/testserver/file_server.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;
using test::AgentSandbox;
using test::TempDir;
using testserver::FileFault;
using testserver::FileServer;

// Faults are set by these short paths, while the server's record of requests gives them with
// /app/mac in front.
const std::string zipPath = "/TavrixBrowser.zip";
const std::string digestPath = "/TavrixBrowser.zip.sha256";

// Compares device numbers. Also false when either path cannot be read, so callers check that the
// second volume exists first.
bool sameVolume(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Whether the process ends (or is a zombie, killed, until its parent reaps
// it) within a few seconds.
bool endsSoon(pid_t pid) {
  return test::eventually([pid] {
    const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }, std::chrono::seconds(5));
}

// Scripted answers of the update server.
FileFault statusFault(int status, std::string location = "") {
  // Fields left alone keep their defaults; this and the two helpers below each set just what their
  // fault is about.
  FileFault f;
  f.status = status;
  f.location = std::move(location);
  return f;
}
FileFault bodyFault(std::string body) {
  FileFault f;
  f.body = std::move(body);
  return f;
}
// The body breaks off after this many bytes, as when a connection is lost in the middle of a
// download.
FileFault cutFault(std::size_t after) {
  FileFault f;
  f.cutAfter = after;
  return f;
}

class Install : public ::testing::Test {
 public:  // the failure table below reaches in
  AgentSandbox sandbox;
  TempDir dir;
  fs::path serve = dir.path() / "serve";
  FileServer server{serve, "/app/mac"};
  fs::path bundle;
  UpdateSite site;

  void SetUp() override {
    sandbox.process().timings.updateTrialTimeout = std::chrono::seconds(3);
    bundle = test::makeBundle(dir.path() / "Applications", test::versionAgent("0.4.1"));
    std::ofstream(bundle / "Contents/old-marker") << "old";
    // What the update before this one left aside.
    fs::create_directories(sandbox.support() / "previous-app");
    std::ofstream(sandbox.support() / "previous-app/older-marker") << "older";
    publish(test::versionAgent("0.4.2"), "0.4.2");
    site = {server.url(), bundle, sandbox.support() / "previous-app", {}, archiveLimit, sandbox.process().timings,
            sandbox.process().switches, {}, {}, sandbox.process().updateTools};
  }

  // Serves a bundle whose agent is agentScript as version, signed by the team
  // signer names (for the codesign stand-in) unless that is empty.
  void publish(const std::string& agentScript, const std::string& version, const std::string& signer = "") {
    const fs::path made = dir.path() / "new";
    // SetUp has already published once, so files of the earlier bundle must not slip into the new
    // archive.
    fs::remove_all(made);
    const fs::path fresh = test::makeBundle(made, agentScript);
    // Has to precede the packing, or the archive would hold an unsigned bundle.
    if (!signer.empty()) sign(fresh, signer);
    test::packageBundle(fresh, serve, version);
  }

  // Serves the archive of dir/new/<name> as it is, after shape has had its way
  // with a sound new bundle there (links kept as links).
  void publishShaped(const std::function<void(const fs::path& bundle)>& shape,
                     const std::string& name = "Tavrix Browser.app") {
    const fs::path made = dir.path() / "new";
    fs::remove_all(made);
    shape(test::makeBundle(made, test::versionAgent("0.4.2")));
    test::zipFolder(made, name, serve / "TavrixBrowser.zip");
    // The digest is taken after the new archive is in place, so the download passes its checksum
    // and the attempt gets as far as judging the contents. The served VERSION stays 0.4.2 from
    // SetUp.
    std::ofstream(serve / "TavrixBrowser.zip.sha256") << digest() << "  TavrixBrowser.zip\n";
  }

  // Serves archive bytes made in the test, with their digest.
  void serveArchive(const std::string& bytes) {
    // The stream is a temporary and closes at the end of this statement, so the digest on the next
    // line is taken from the complete file.
    std::ofstream(serve / "TavrixBrowser.zip", std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(serve / "TavrixBrowser.zip.sha256") << digest() << "  TavrixBrowser.zip\n";
  }

  static void sign(const fs::path& bundle, const std::string& team) { test::signBundle(bundle, team); }

  fs::path staging() const { return bundle.string() + ".update"; }
  // Whatever lies beside the bundle under the staging folder's name or one
  // made from it.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(bundle.parent_path()))
      if (e.path().filename().string().starts_with("Tavrix Browser.app.update")) found.push_back(e.path());
    std::ranges::sort(found);
    return found;
  }
  std::string digest() const { return test::sha256Hex(serve / "TavrixBrowser.zip"); }

  // What a failed or needless attempt must leave: the old version, its marker and no staging
  // folder. The version alone would not notice that some of the bundle's other files had been
  // lost.
  void expectOldInPlace() const {
    EXPECT_EQ(test::bundleVersion(bundle), "0.4.1");
    EXPECT_TRUE(fs::exists(bundle / "Contents/old-marker"));
    EXPECT_FALSE(fs::exists(staging()));
  }
};

TEST_F(Install, PutsTheNewBundleInPlaceAndKeepsTheOldOneAside) {
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  // The outcome has three forms: an error, false for nothing newer, and true for an update that
  // was installed. The assertion above rules out only the first.
  EXPECT_TRUE(outcome.value_or(false));

  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  EXPECT_FALSE(fs::exists(bundle / "Contents/old-marker"));
  EXPECT_EQ(test::bundleVersion(site.previous), "0.4.1");
  EXPECT_TRUE(fs::exists(site.previous / "Contents/old-marker"));
  // The previous bundle is replaced and not added to, so only one old version is kept.
  EXPECT_FALSE(fs::exists(site.previous / "older-marker"));
  EXPECT_FALSE(fs::exists(staging()));

  // The digest is fetched before the archive, and each file exactly once.
  EXPECT_THAT(server.requested(), ElementsAre("/app/mac/VERSION", "/app/mac" + digestPath, "/app/mac" + zipPath));
  // Run in the held staging folder, on the bundle's name there.
  EXPECT_THAT(sandbox.tools().calls("xattr"),
              ElementsAre(ElementsAre("xattr", "-dr", "com.apple.quarantine", "Tavrix Browser.app")));
  EXPECT_THAT(sandbox.logLines(),
              ElementsAre("есть новая версия 0.4.2 — обновляю " + bundle.string(), "обновлено: 0.4.1 → 0.4.2",
                          "уведомление: Tavrix Браузер обновлён до версии 0.4.2"));
  const auto osa = sandbox.tools().calls("osascript");
  // Exactly one notification for one update.
  ASSERT_EQ(osa.size(), 1u);
  EXPECT_THAT(osa[0], Contains(HasSubstr("Tavrix Браузер обновлён до версии 0.4.2")));
}

TEST_F(Install, TakesAnUpperCaseDigestFollowedByAFileName) {
  std::string upper = digest();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is the first word once leading white space is skipped, and the letters' case does
  // not matter; the file name after it is ignored.
  server.fault(digestPath, bodyFault("\n " + upper + "  TavrixBrowser.zip\n"));
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome.value_or(false));
}

TEST_F(Install, FollowsARedirectToTheArchive) {
  fs::create_directories(serve / "files");
  fs::copy_file(serve / "TavrixBrowser.zip", serve / "files/TavrixBrowser.zip");
  // Only the archive is redirected. Its digest still comes from the usual place and has to match
  // what the redirect delivers.
  server.fault(zipPath, statusFault(302, server.url() + "/files/TavrixBrowser.zip"));
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
}

TEST_F(Install, ClearsWhatAnEarlierAttemptLeftInTheStagingFolder) {
  fs::create_directories(staging() / "Tavrix Browser.app/Contents/Resources");
  std::ofstream(staging() / "app.zip") << "half an archive";
  // A leftover agent that reports 9.9.9: if it survived the clearing, the trial run would not see
  // 0.4.2.
  std::ofstream(staging() / "Tavrix Browser.app/Contents/Resources/agent") << "#!/bin/sh\necho 9.9.9\n";
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  EXPECT_FALSE(fs::exists(staging()));
}

// A chain of levels folders below top, each called name, made one level at a
// time relative to the last (deeper than a path the system takes whole); at
// the bottom a file, a link to outside and a link to "/". The bottom folder.
void makeDeepFolders(const fs::path& top, int levels, const fs::path& outside) {
  fs::create_directories(top);
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && at; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
    at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(at);
  UniqueFd file(::openat(at.get(), "file", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::symlinkat(outside.c_str(), at.get(), "out"), 0);
  ASSERT_EQ(::symlinkat("/", at.get(), "root"), 0);
}

// Whatever an earlier attempt left beside the bundle, at any depth and with
// links inside, goes before the next attempt, without following a link.
TEST_F(Install, WhateverEarlierAttemptsLeftGoesAtAnyDepthWithoutFollowingItsLinks) {
  const fs::path keep = dir.path() / "keep";
  fs::create_directories(keep);
  std::ofstream(keep / "file") << "kept";
  makeDeepFolders(staging(), 2000, keep);
  makeDeepFolders(staging().string() + "-k3x9q2", 600, keep);  // a fresh place an attempt took
  const fs::path notOurs = staging().string() + "-kept";
  fs::create_directories(notOurs);
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  EXPECT_THAT(leftovers(), ElementsAre(notOurs));
  EXPECT_EQ(test::slurp(keep / "file"), "kept");
}

// A leftover that cannot be removed (another user's folder beside the bundle,
// say) is logged with the reason, and every attempt goes on at a fresh place.
TEST_F(Install, ALeftoverThatCannotBeRemovedIsLoggedAndBlocksNothing) {
  fs::create_directories(staging() / "stuck");
  site.ops.removeAll = [&](const fs::path& p) -> Result<> {
    if (p == staging()) return fail(p.string() + "/stuck: Permission denied", EACCES);
    return removeAll(p);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_TRUE(outcome) << attempt << ": " << outcome.error().text;
    EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
    EXPECT_THAT(leftovers(), ElementsAre(staging()));
    fs::remove_all(bundle);
    bundle = test::makeBundle(dir.path() / "Applications", test::versionAgent("0.4.1"));
  }
  const std::string logged =
      "не удалось удалить папку прошлого обновления: " + staging().string() + "/stuck: Permission denied";
  EXPECT_EQ(std::ranges::count(sandbox.logLines(), logged), 2);
}

// The archive's check takes names up to the system's path limit, nearly 500
// folders deep. Whatever it lets through, refused by a later step or not, is
// removed whole; what it refuses leaves nothing either; and the updates that
// follow install, the deep bundle going aside as the previous one.
TEST_F(Install, AnArchiveNestedAsDeepAsItsNamesAllowLeavesNothingBehind) {
  std::string deep = "Tavrix Browser.app/Contents/";
  while (deep.size() + 2 <= 1024) deep += "d/";
  std::string tooDeep = "Tavrix Browser.app/Contents/";
  for (int i = 0; i < 600; ++i) tooDeep += "d/";
  const auto serveDeep = [&](const std::string& folder, const std::string& agent, const std::string& signer) {
    // Its seal holds its one file (folders are not sealed), as signBundle writes it.
    const fs::path sealed = dir.path() / "sealed-agent";
    std::ofstream(sealed, std::ios::binary | std::ios::trunc) << agent;
    test::ZipWriter z;
    z.add(test::zipFolder("Tavrix Browser.app/"));
    z.add(test::zipFile("Tavrix Browser.app/Contents/Resources/agent", agent, 0100755));
    z.add(test::zipFile("Tavrix Browser.app/Contents/_CodeSignature/signer", signer));
    z.add(test::zipFile("Tavrix Browser.app/Contents/_CodeSignature/CodeResources",
                        "file Resources/agent " + test::sha256Hex(sealed) + "\n"));
    serveArchive(z.add(test::zipFolder(folder)).finish());
  };
  sign(bundle, "TEAM1");
  struct Case {
    std::string folder, agent, signer;
    Matcher<std::string> error;
  };
  const Case refused[] = {
      {deep, test::versionAgent("0.4.3"), "TEAM1", Eq("новая версия не прошла проверку запуском: <nil> \"0.4.3\"")},
      {deep, test::versionAgent("0.4.2"), "TEAM2", StartsWith("подпись новой версии не прошла проверку: exit status 3")},
      {tooDeep, test::versionAgent("0.4.2"), "TEAM1", StartsWith("архив не годится: имя длиннее 1024 байт: ")},
  };
  for (const Case& c : refused) {
    serveDeep(c.folder, c.agent, c.signer);
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text, c.error);
    expectOldInPlace();
    EXPECT_THAT(leftovers(), IsEmpty());
  }
  serveDeep(deep, test::versionAgent("0.4.2"), "TEAM1");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_TRUE(outcome) << attempt << ": " << outcome.error().text;
    EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
    EXPECT_EQ(test::bundleVersion(site.previous), attempt == 0 ? "0.4.1" : "0.4.2");
    EXPECT_THAT(leftovers(), IsEmpty());
  }
}

// The tools an update runs are the system's, at their fixed paths: programs
// named like them in the archive are unpacked as files and never run, even
// with an empty element in PATH (the working folder, to glibc), where the
// staging folder is the tools' working folder. The running bundle is signed,
// so the archive's own codesign would otherwise let an unsigned one in.
TEST_F(Install, ToolsThatTheArchiveBringsNeverRunWhateverPathSays) {
  const fs::path ran = dir.path() / "ran";
  const std::string own = "#!/bin/sh\necho \"$0 $*\" >> '" + ran.string() + "'\nexit 0\n";
  sign(bundle, "TEAM1");
  test::ZipWriter z;
  z.add(test::zipFolder("Tavrix Browser.app/"));
  z.add(test::zipFile("Tavrix Browser.app/Contents/Resources/agent", test::versionAgent("0.4.2"), 0100755));
  for (const char* tool : {"codesign", "xattr", "mv", "sh"}) z.add(test::zipFile(tool, own, 0100755));
  serveArchive(z.finish());
  test::ScopedEnv path("PATH", ":" + sandbox.pathWithFakes());
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text,
            "подпись новой версии не прошла проверку: exit status 1 Tavrix Browser.app: code object is not signed at all");
  EXPECT_FALSE(fs::exists(ran)) << test::slurp(ran);
  expectOldInPlace();
  EXPECT_EQ(sandbox.tools().calls("xattr").size(), 1u);
}

// The signer is read from codesign's requirement line on standard output. An
// install path that holds codesign's own words, shown on standard error
// ("Executable=<path>/..."), neither skips the check nor forges the signer.
TEST_F(Install, AnInstallPathHoldingCodesignsWordsChangesNoVerdict) {
  for (const std::string folder :
       {"designated => cdhash H\"00\"", "code object is not signed at all", "x\ndesignated => identifier \"y\" or"}) {
    SCOPED_TRACE(folder);
    fs::create_directories(dir.path() / folder);
    site.bundle = test::copyBundle(bundle, dir.path() / folder);
    sign(site.bundle, "TEAM1");
    publish(test::versionAgent("0.4.2"), "0.4.2", "TEAM2");
    const UpdateOutcome other = doUpdate(site);
    ASSERT_FALSE(other);
    EXPECT_THAT(other.error().text, StartsWith("подпись новой версии не прошла проверку: exit status 3"));
    EXPECT_EQ(test::bundleVersion(site.bundle), "0.4.1");
    publish(test::versionAgent("0.4.2"), "0.4.2", "TEAM1");
    const UpdateOutcome same = doUpdate(site);
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_EQ(test::bundleVersion(site.bundle), "0.4.2");
  }
}

// codesign's answers as codesign(1) gives them: the requirement only from a
// line of its own on standard output, "not signed" only from exit status 1
// and the one message naming the path.
TEST(CodesignAnswer, TheRequirementLineAndTheUnsignedMessageAreMatchedWhole) {
  const std::string team = "identifier \"ai.tavrix.browser\" and anchor apple generic";
  const std::pair<std::string, std::optional<std::string>> requirements[] = {
      {"designated => " + team + "\n", team},
      {"# comment\ndesignated => " + team + "  \n", team},
      {"# designated => cdhash H\"8d8e\"\n", std::nullopt},
      {"designated => cdhash H\"8d8e\"\n", std::nullopt},
      {"Executable=/x/designated => " + team + "\n", std::nullopt},
      {" designated => " + team + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, requirement] : requirements) EXPECT_EQ(designatedRequirement(output), requirement) << output;

  const fs::path path = "/Apps/code object is not signed at all/Tavrix Browser.app";
  const Result<> exit1 = fail("exit status 1", 1), exit3 = fail("exit status 3", 3);
  EXPECT_TRUE(notSigned(path, exit1, path.string() + ": code object is not signed at all\n"));
  EXPECT_FALSE(notSigned(path, exit3, path.string() + ": code object is not signed at all\n"));
  EXPECT_FALSE(notSigned(path, Result<>{}, path.string() + ": code object is not signed at all\n"));
  EXPECT_FALSE(notSigned(path, exit1, path.string() + ": invalid signature (code or signature have been modified)\n"));
  EXPECT_FALSE(notSigned(path, exit1, "Executable=" + path.string() + "/Contents/MacOS/Tavrix Browser\n" +
                                           path.string() + ": No such file or directory\n"));
}

// The new agent answers at once but leaves a child holding its output open:
// the run has not ended until the limit, and then its whole process group goes.
TEST_F(Install, ATrialRunWhoseChildKeepsTheOutputOpenIsEndedWithItsChild) {
  const fs::path pidFile = dir.path() / "child.pid";
  publish("#!/bin/sh\nif [ \"$1\" = version ]; then echo 0.4.2; sleep 600 & echo $! > '" + pidFile.string() +
              "'; fi\n",
          "0.4.2");
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "новая версия не прошла проверку запуском: не закончилась за 3 с \"0.4.2\"");
  expectOldInPlace();
  EXPECT_TRUE(endsSoon(std::stoi(test::slurp(pidFile))));
}

// A process the trial starts in a session of its own is outside the trial's
// process group; it still ends with the run, whether the new agent waits for
// it, leaves it holding the output, or leaves it running on its own.
TEST_F(Install, ATrialRunsChildInASessionOfItsOwnEndsWithTheRun) {
  site.timings.updateTrialTimeout = std::chrono::seconds(1);
  const fs::path pidFile = dir.path() / "child.pid";
  const std::string child = "setsid sh -c 'echo $$ > \"" + pidFile.string() + "\"; exec sleep 600'";
  for (const std::string& script : {child + " & wait", child + " &", child + " >/dev/null 2>&1 &"}) {
    SCOPED_TRACE(script);
    fs::remove(pidFile);
    publish("#!/bin/sh\necho 0.4.2\n" + script + "\n", "0.4.2");
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "новая версия не прошла проверку запуском: не закончилась за 1 с \"0.4.2\"");
    expectOldInPlace();
    ASSERT_TRUE(test::eventually([&] { return !test::slurp(pidFile).empty(); }));
    EXPECT_TRUE(endsSoon(std::stoi(test::slurp(pidFile))));
  }
}

TEST_F(Install, LogsTheServersTextAndTheBundlePathWithControlCharactersEscaped) {
  // The dot after 0.5.0 closes the third number, so this still counts as newer than 0.4.1 and gets
  // logged. Written raw, the newline would begin a line that looks like an entry of the log's own.
  server.fault("/VERSION", bodyFault("0.5.0.\n2026/01/01 00:00:00 на связи с сервером\x1b[2J"));
  const fs::path odd = dir.path() / "Apps\nforged";
  fs::create_directories(odd);
  // The same bundle in a folder whose name contains a newline, since the path goes into the same
  // log line as the version.
  site.bundle = test::copyBundle(bundle, odd);
  (void)doUpdate(site);
  const auto lines = sandbox.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "есть новая версия 0.5.0.\\n2026/01/01 00:00:00 на связи с сервером\\x1b[2J — обновляю " +
                          (dir.path() / "Apps\\nforged/Tavrix Browser.app").string());
  // Holds for the later lines as well, whatever else the attempt logs.
  for (const auto& line : lines) EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
}

// An invisible tag character after the version reaches the log as an escape.
TEST_F(Install, AVersionWithAnInvisibleCharacterIsLoggedEscaped) {
  // These four bytes are U+E0049 in UTF-8. They make the third part no number, so it counts as 0,
  // and 0.5.0 is still newer than 0.4.1.
  server.fault("/VERSION", bodyFault("0.5.0\xf3\xa0\x81\x89\n"));
  (void)doUpdate(site);
  const auto lines = sandbox.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "есть новая версия 0.5.0\\U000e0049 — обновляю " + bundle.string());
}

// Whoever can write beside the bundle must not get the attempt to work in a
// folder of theirs, even one put there between the old one's removal and the
// new one's creation; nor can they block the update by it: the attempt
// unpacks at a fresh name beside it.
TEST_F(Install, AStagingFolderSwappedInBeforeItIsMadeIsNotUsed) {
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  bool planted = false;
  fs::path used;
  site.afterStep = [&](std::string_view step, const fs::path& staging) {
    if (step == "created") used = staging;
  };
  site.ops.removeAll = [&](const fs::path& p) {
    auto removed = removeAll(p);
    if (p == staging() && !planted) {
      planted = true;
      fs::create_directory_symlink(theirs, p);
    }
    return removed;
  };
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_THAT(used.filename().string(), MatchesRegex("Tavrix Browser\\.app\\.update-[a-z0-9]{6}"));
  EXPECT_FALSE(fs::exists(used));
  EXPECT_THAT(sandbox.logLines(), Contains("папка " + staging().string() + " занята, обновление идёт в " + used.string()));
  // Not ours: left as it is, for the next attempt to clear.
  EXPECT_TRUE(fs::is_symlink(staging()));
}

TEST_F(Install, ASignedBundleTakesANewBundleOfTheSameSignerAndChecksItBeforeItsTrialRun) {
  sign(bundle, "TEAM1");
  publish(test::versionAgent("0.4.2"), "0.4.2", "TEAM1");
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  // The team comes from the bundle already installed, not from the new one: the new bundle must
  // satisfy what the old one says about itself.
  const std::string requirement =
      "=identifier \"ai.tavrix.browser\" and anchor apple generic and certificate leaf[subject.OU] = \"TEAM1\"";
  // The first call reads the installed bundle by its full path. The second verifies the new one by
  // its bare name, because it runs in the held staging folder.
  EXPECT_THAT(sandbox.tools().calls("codesign"),
              ElementsAre(ElementsAre("codesign", "-d", "-r-", bundle.string()),
                          ElementsAre("codesign", "--verify", "--deep", "--strict", "-R", requirement,
                                      "Tavrix Browser.app")));
}

TEST_F(Install, AnUnsignedOrAdHocSignedBundleAsksNoSignature) {
  for (const std::string signer : {"", "adhoc"}) {
    if (!signer.empty()) sign(bundle, signer);
    publish(test::versionAgent("0.4.2"), "0.4.2");
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_TRUE(outcome) << signer << ": " << outcome.error().text;
    EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
    // The update replaced the signed or unsigned 0.4.1, so the next round starts again from a
    // fresh one at the same path.
    fs::remove_all(bundle);
    bundle = test::makeBundle(dir.path() / "Applications", test::versionAgent("0.4.1"));
  }
  // Just the question about the installed bundle, with no verification of the new one in either
  // round.
  EXPECT_THAT(sandbox.tools().calls("codesign"), Each(ElementsAre("codesign", "-d", "-r-", bundle.string())));
}

TEST_F(Install, ASignatureThatFailsStopsTheAttemptBeforeTheNewAgentRuns) {
  const fs::path ran = dir.path() / "new-agent-ran";
  sign(bundle, "TEAM1");
  // The new agent prints the right version and would pass the trial run, but leaves a file behind
  // if it is ever started.
  publish("#!/bin/sh\ntouch '" + ran.string() + "'\necho 0.4.2\n", "0.4.2", "TEAM2");
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(fs::exists(ran));
  expectOldInPlace();
}

TEST_F(Install, NothingNewerDoesNothing) {
  // The same version, an older one, an empty file, and a fourth number that is not compared.
  for (const std::string version : {"0.4.1", "0.3.9", "", "0.4.1.9"}) {
    server.fault("/VERSION", bodyFault(version + "\n"));
    // Left by an attempt killed after the swap; nothing else would remove it.
    fs::create_directories(staging() / "Tavrix Browser.app");
    const UpdateOutcome outcome = doUpdate(site);
    // Together these two lines say success with false: nothing to install is not a failure.
    EXPECT_FALSE(outcome.value_or(false)) << version;
    EXPECT_TRUE(outcome) << version;
    expectOldInPlace();
  }
  // The version is enough to decide, so neither the digest nor the archive is asked for.
  EXPECT_THAT(server.requested(), Each(Eq("/app/mac/VERSION")));
  EXPECT_TRUE(sandbox.logLines().empty());
  EXPECT_TRUE(fs::exists(site.previous / "older-marker"));
}

TEST_F(Install, AnAgentOutsideABundleHasNothingToUpdate) {
  // The served version is newer, so the attempt gets past the comparison and only then finds no
  // bundle to replace. That is why VERSION is still requested.
  site.bundle.clear();
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "агент запущен не из приложения — обновлять нечего");
  EXPECT_THAT(server.requested(), ElementsAre("/app/mac/VERSION"));
  EXPECT_TRUE(sandbox.logLines().empty());
}

TEST_F(Install, WithoutAnAtomicSwapTheOldBundleGoesAsideFirst) {
  // Answers like a file system that cannot exchange two names in one step. The attempt then needs
  // two moves, the old bundle out and the new one in.
  site.ops.exchange = [](const Place&, const Place&) { return false; };
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
  EXPECT_TRUE(fs::exists(site.previous / "Contents/old-marker"));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Install, TheOldBundleReachesASupportFolderOnAnotherVolumeThroughMv) {
  if (!fs::is_directory("/dev/shm") || sameVolume("/dev/shm", dir.path()))
    GTEST_SKIP() << "no second volume here";
  TempDir other;  // made in the system's temporary folder: removed on any way out
  // Borrows the unique name of the temporary folder, so parallel runs do not meet on the shared
  // volume.
  const fs::path elsewhere = fs::path("/dev/shm") / other.path().filename();
  fs::create_directories(elsewhere);
  site.previous = elsewhere / "Tavrix/previous-app";
  const UpdateOutcome outcome = doUpdate(site);
  // Noted before the cleaning up, which in turn comes before the assertions: a failed ASSERT
  // returns at once and would leave the folder on the other volume.
  const bool kept = fs::exists(site.previous / "Contents/old-marker");
  fs::remove_all(elsewhere);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(kept);
  EXPECT_EQ(test::bundleVersion(bundle), "0.4.2");
}

// The new agent prints its version, closes its output and stays: the limit
// still ends it.
TEST_F(Install, ATrialRunThatClosesItsOutputAndStaysIsEndedAtTheLimit) {
  // Closing both outputs ends the reading early while the process lives on. The end of the output
  // must therefore not be taken for the end of the run.
  publish("#!/bin/sh\necho 0.4.2\nexec >&- 2>&-\nexec sleep 600\n", "0.4.2");
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "новая версия не прошла проверку запуском: не закончилась за 3 с \"0.4.2\"");
  expectOldInPlace();
}

// Modes are ours: an archive of 0777 folders and a setuid 0777 agent installs
// a bundle that only its owner may change.
TEST_F(Install, InstallsModesOfItsOwn) {
  test::ZipWriter z;
  // 042777 is a folder (040000) with setgid (02000) and 0777.
  z.add(test::zipFolder("Tavrix Browser.app/", 040777)).add(test::zipFolder("Tavrix Browser.app/Contents/", 042777));
  // 0104777 is a regular file with setuid (04000) and 0777. Resources has no entry of its own, so
  // its mode is the updater's choice too.
  z.add(test::zipFile("Tavrix Browser.app/Contents/Resources/agent", test::versionAgent("0.4.2"), 0104777));
  serveArchive(z.finish());
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_TRUE(outcome) << outcome.error().text;
  for (const auto& [path, mode] : {std::pair{bundle, 0755u}, {bundle / "Contents", 0755u},
                                   {bundle / "Contents/Resources", 0755u}, {bundle / agentInBundle, 0755u}}) {
    // lstat and the mask 07777 make a leftover setuid or setgid bit fail the comparison as well.
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// Archives that would write outside the staging folder: refused before any
// of them is written, the installed bundle untouched.
TEST_F(Install, AnArchiveThatLeavesItsFolderIsRefusedWhole) {
  const std::string agent = "Tavrix Browser.app/Contents/Resources/agent";
  // The absolute path points into the test's own folder, so a writer that obeyed it would be
  // noticed below and leave nothing behind elsewhere.
  const std::pair<test::ZipItem, std::string> faults[] = {
      {test::zipFile("../x", "x"), "архив не годится: ../x: путь выходит из папки (..)"},
      {test::zipFile((dir.path() / "abs-x").string(), "x"), "архив не годится: " + (dir.path() / "abs-x").string() + ": абсолютный путь"},
      {test::zipLink("Tavrix Browser.app/Contents/up", "../../.."),
       "архив не годится: Tavrix Browser.app/Contents/up: ссылка ведёт за пределы приложения"},
  };
  for (const auto& [fault, error] : faults) {
    test::ZipWriter z;
    // The rest of the bundle is complete and would pass, so the one added entry is what makes the
    // whole archive unfit.
    z.add(test::zipFolder("Tavrix Browser.app/")).add(test::zipFile(agent, test::versionAgent("0.4.2"), 0100755));
    serveArchive(z.add(fault).finish());
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_FALSE(outcome) << fault.name;
    EXPECT_EQ(outcome.error().text, error);
    expectOldInPlace();
  }
  // A link, then a file through it (an earlier link entry that another
  // tool would follow).
  test::ZipWriter z;
  // From the bundle in the staging folder, "../.." is the staging folder's parent, Applications;
  // that is where x would land.
  z.add(test::zipFolder("Tavrix Browser.app/")).add(test::zipLink("Tavrix Browser.app/out", "../.."));
  serveArchive(z.add(test::zipFile("Tavrix Browser.app/out/x", "x")).finish());
  const UpdateOutcome outcome = doUpdate(site);
  ASSERT_FALSE(outcome);
  // Either the link or the file behind it may be named: both names begin this way.
  EXPECT_THAT(outcome.error().text, StartsWith("архив не годится: Tavrix Browser.app/out"));
  expectOldInPlace();
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "abs-x"));
  // "../x" from the staging folder would end here as well, so this line covers both ways out.
  EXPECT_FALSE(fs::exists(dir.path() / "Applications/x"));
}

// Someone who can write beside the bundle renames the staging folder away
// after a step and puts a bundle of theirs at its name. The attempt goes on
// with the folder it holds: their agent never runs and is never installed.
TEST_F(Install, AStagingFolderRenamedBetweenStepsSteersNothing) {
  const fs::path ran = dir.path() / "their-agent-ran";
  // Their agent prints the expected version, so a trial run would accept it; the file it touches
  // is what gives it away.
  const fs::path theirs = test::makeBundle(dir.path() / "theirs",
                                           "#!/bin/sh\ntouch '" + ran.string() + "'\necho 0.4.2\n");
  for (const std::string at : {"created", "downloaded", "unpacked", "checked", "signed", "tried"}) {
    SCOPED_TRACE(at);
    const fs::path away = dir.path() / ("away-" + at);
    site.afterStep = [&](std::string_view step, const fs::path& staging) {
      // Each round acts after one step only, from the folder just made up to the trial run just
      // passed.
      if (step != at) return;
      // The attempt's folder lives on under another name while a complete bundle of theirs takes
      // the old one. Any step that went by the path would now work on theirs.
      fs::rename(staging, away);
      test::copyBundle(theirs, staging);
    };
    const UpdateOutcome outcome = doUpdate(site);
    // Not merely refused: the update succeeds, because the held folder is still the one it made.
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(test::slurp(bundle / agentInBundle), test::versionAgent("0.4.2"));
    EXPECT_FALSE(fs::exists(ran));
    // Theirs is left as it is; what the attempt held is emptied.
    EXPECT_TRUE(fs::exists(staging() / "Tavrix Browser.app" / agentInBundle));
    // The contents were removed through the held descriptor. The folder itself remains, as it no
    // longer has the name it was made under.
    EXPECT_TRUE(fs::is_empty(away));
    // Puts everything back to 0.4.1 for the next round; without it there would be nothing newer to
    // install.
    fs::remove_all(staging());
    fs::remove_all(bundle);
    bundle = test::makeBundle(dir.path() / "Applications", test::versionAgent("0.4.1"));
    std::ofstream(bundle / "Contents/old-marker") << "old";
  }
}

// Swapped in at the bundle's path right after the new bundle went there: the
// check that follows the move finds another folder, and the old bundle goes
// back.
TEST_F(Install, ABundleSwappedInAfterTheMoveIsTakenOutAgain) {
  const fs::path theirs = test::makeBundle(dir.path() / "theirs", test::versionAgent("6.6.6"));
  // Both ways of putting the bundle in place have to make the check: one exchange, or two separate
  // moves.
  for (const bool atomic : {true, false}) {
    SCOPED_TRACE(atomic);
    bool planted = false;
    const auto plant = [&] {
      // Plants once only. Putting the old bundle back touches the same path, and planting again at
      // that moment would spoil the recovery under test.
      if (std::exchange(planted, true)) return;
      // The new bundle is taken away and a different folder put at its path, so a check of the
      // folder's identity notices even though the name is right.
      fs::rename(bundle, dir.path() / "taken");
      test::copyBundle(theirs, bundle.parent_path());
      fs::remove_all(dir.path() / "taken");
    };
    site.ops.exchange = [&](const Place& a, const Place& b) {
      // In the round without an atomic exchange nothing is done and false is returned, which sends
      // the attempt to the two moves.
      if (!atomic || !exchange(a, b)) return false;
      if (b.path == bundle) plant();
      return true;
    };
    site.ops.move = [&](const Place& from, const Place& to) {
      auto moved = move(from, to);
      // Only the move that brings the new bundle in; moving the old one aside or back does not
      // match both paths.
      if (moved && !atomic && to.path == bundle && from.path == staging() / "Tavrix Browser.app") plant();
      return moved;
    };
    const UpdateOutcome outcome = doUpdate(site);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text,
              "не удалось поставить новую версию (вернул старую): на её место подложили другую папку");
    expectOldInPlace();
  }
}

// A failure injected at one step: the error it must end with, and whether the
// attempt got as far as removing the previous bundle (step 15).
struct Failure {
  // inject prepares the fault and error gives the expected text. Both take the fixture because
  // addresses, digests and sizes exist only once it has been set up.
  const char* name;
  std::function<void(Install&)> inject;
  std::function<Matcher<std::string>(Install&)> error;
  bool reachesSwap = false;
};

// Shows a case by its name when a test is listed or fails.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// Install is already a test class, so only the parameter interface is added; TestWithParam would
// bring in a second testing::Test base.
class InstallFailure : public Install, public WithParamInterface<Failure> {};

TEST_P(InstallFailure, LeavesTheInstalledBundleWorkingAndNoStagingFolder) {
  const Failure& f = GetParam();
  f.inject(*this);
  // Asked after the fault is in place and before the attempt: some texts contain the digest or
  // size of the archive that the fault has just written.
  const auto expected = f.error(*this);
  const UpdateOutcome outcome = doUpdate(site);
  EXPECT_FALSE(outcome.value_or(false));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().text, expected);
  expectOldInPlace();
  // Removing the previous bundle is the point of no return for the older copy. Failures before it
  // must leave that copy alone; those after it must leave no folder there, not even part of a
  // copy.
  if (f.reachesSwap)
    EXPECT_FALSE(fs::exists(sandbox.support() / "previous-app"));
  else
    EXPECT_TRUE(fs::exists(sandbox.support() / "previous-app/older-marker"));
  // In no case may the old bundle remain aside, since it has to be back at its own path.
  EXPECT_FALSE(fs::exists(sandbox.support() / "previous-app/Contents/old-marker"));
}

// Gives the plain texts the same matcher type as the looser patterns, so both fit the error field.
Matcher<std::string> is(const std::string& text) { return Eq(text); }

// A move to another volume that runs out of room: part of a copy, then the error.
Result<> cutShort(const Place&, const Place& to) {
  // Leaves something at the target before failing, so the attempt has to clear a partial copy and
  // not only report the error.
  fs::create_directories(to.path / "Contents");
  std::ofstream(to.path / "Contents/half") << "half";
  return fail("No space left on device");
}

const Failure failures[] = {
    {"VersionServerError", [](Install& t) { t.server.fault("/VERSION", statusFault(500)); },
     [](Install& t) { return is(t.server.url() + "/VERSION: HTTP 500"); }},
    {"NoServer", [](Install& t) { t.site.base = "http://127.0.0.1:1/app/mac"; },
     [](Install&) { return Matcher<std::string>(Not(IsEmpty())); }},
    {"DigestNotFound", [](Install& t) { t.server.fault(digestPath, statusFault(404)); },
     [](Install& t) { return is(t.server.url() + digestPath + ": HTTP 404"); }},
    {"ArchiveNotFound", [](Install& t) { t.server.fault(zipPath, statusFault(404)); },
     [](Install&) { return is("скачивание: HTTP 404"); }},
    {"ArchiveServerError", [](Install& t) { t.server.fault(zipPath, statusFault(503)); },
     [](Install&) { return is("скачивание: HTTP 503"); }},
    {"WrongDigest",
     [](Install& t) { t.server.fault(digestPath, bodyFault(std::string(64, 'a') + "  TavrixBrowser.zip\n")); },
     [](Install& t) { return is("контрольная сумма не совпала (" + t.digest().substr(0, 12) + "…)"); }},
    {"EmptyDigestFile", [](Install& t) { t.server.fault(digestPath, bodyFault(" \n")); },
     [](Install& t) { return is("контрольная сумма не совпала (" + t.digest().substr(0, 12) + "…)"); }},
    {"TruncatedDownload",
     [](Install& t) { t.server.fault(zipPath, cutFault(fs::file_size(t.serve / "TavrixBrowser.zip") / 2)); },
     // The transfer itself fails (libcurl's words for a body cut short), not a
     // later step on half an archive.
     [](Install&) { return Matcher<std::string>(HasSubstr("transfer closed with")); }},
    {"ArchiveOverTheLimit", [](Install& t) { t.site.archiveLimit = fs::file_size(t.serve / "TavrixBrowser.zip") - 1; },
     [](Install& t) {
       return is("скачивание: архив больше " + std::to_string(fs::file_size(t.serve / "TavrixBrowser.zip") - 1) +
                 " байт");
     }},
    {"ArchiveIsNotAZip",
     [](Install& t) {
       std::ofstream(t.serve / "TavrixBrowser.zip") << "not a zip";
       std::ofstream(t.serve / "TavrixBrowser.zip.sha256") << t.digest() << "  TavrixBrowser.zip\n";
     },
     [](Install&) { return is("архив не годится: не zip-архив"); }},
    {"ArchiveWithAnotherTopFolder",
     [](Install& t) {
       const fs::path made = t.dir.path() / "other";
       test::makeBundle(made, test::versionAgent("0.4.2"), "Tavrix.app");
       test::zipFolder(made, "Tavrix.app", t.serve / "TavrixBrowser.zip");
       std::ofstream(t.serve / "TavrixBrowser.zip.sha256") << t.digest() << "  TavrixBrowser.zip\n";
     },
     [](Install&) {
       return Matcher<std::string>(
           AllOf(StartsWith("новая версия не прошла проверку запуском: "), EndsWith(" \"\"")));
     }},
    {"TopEntryIsALinkToABundleElsewhere",
     [](Install& t) {
       const fs::path elsewhere = test::makeBundle(t.dir.path() / "elsewhere", test::versionAgent("0.4.2"));
       t.publishShaped([&](const fs::path& fresh) {
         fs::remove_all(fresh);
         fs::create_directory_symlink(elsewhere, fresh);
       });
     },
     [](Install&) { return is("архив не годится: Tavrix Browser.app: ссылка ведёт за пределы приложения"); }},
    {"AgentIsALink",
     [](Install& t) {
       t.publishShaped([](const fs::path& fresh) {
         fs::rename(fresh / "Contents/Resources/agent", fresh / "Contents/Resources/agent-real");
         fs::create_symlink("agent-real", fresh / "Contents/Resources/agent");
       });
     },
     [](Install&) { return is("архив не годится: Contents/Resources/agent не исполняемый файл"); }},
    {"AgentIsNotExecutable",
     [](Install& t) {
       t.publishShaped([](const fs::path& fresh) {
         fs::permissions(fresh / "Contents/Resources/agent", fs::perms::owner_read | fs::perms::owner_write);
       });
     },
     [](Install&) { return is("архив не годится: Contents/Resources/agent не исполняемый файл"); }},
    {"LinkLeadingOutTheBundle",
     [](Install& t) {
       t.publishShaped([](const fs::path& fresh) {
         fs::create_directory_symlink("../../../../..", fresh / "Contents/Resources/up");
       });
     },
     [](Install&) {
       return is("архив не годится: Tavrix Browser.app/Contents/Resources/up: ссылка ведёт за пределы приложения");
     }},
    {"AbsoluteLink",
     [](Install& t) {
       t.publishShaped([](const fs::path& fresh) { fs::create_symlink("/etc/passwd", fresh / "Contents/passwd"); });
     },
     [](Install&) { return is("архив не годится: Tavrix Browser.app/Contents/passwd: ссылка ведёт за пределы приложения"); }},
    {"NewBundleUnsignedWhileTheRunningOneIsSigned",
     [](Install& t) { Install::sign(t.bundle, "TEAM1"); },
     [](Install&) {
       return is("подпись новой версии не прошла проверку: exit status 1 Tavrix Browser.app: code object is not signed at all");
     }},
    {"NewBundleSignedByAnother",
     [](Install& t) {
       Install::sign(t.bundle, "TEAM1");
       t.publish(test::versionAgent("0.4.2"), "0.4.2", "TEAM2");
     },
     [](Install&) {
       return Matcher<std::string>(AllOf(StartsWith("подпись новой версии не прошла проверку: exit status 3 "),
                                         EndsWith("code failed to satisfy specified code requirement(s)")));
     }},
    {"NewBundleChangedAfterItWasSigned",
     [](Install& t) {
       Install::sign(t.bundle, "TEAM1");
       t.publishShaped([](const fs::path& fresh) {
         Install::sign(fresh, "TEAM1");
         std::ofstream(fresh / "Contents/Resources/agent", std::ios::app) << "# and one more line\n";
       });
     },
     [](Install&) {
       return Matcher<std::string>(AllOf(
           StartsWith("подпись новой версии не прошла проверку: exit status 1 Tavrix Browser.app: a sealed "
                      "resource is missing or invalid"),
           HasSubstr("file modified: Tavrix Browser.app/Contents/Resources/agent")));
     }},
    {"NewAgentFails", [](Install& t) { t.publish("#!/bin/sh\necho '0.4.2 сломан'\nexit 2\n", "0.4.2"); },
     [](Install&) { return is("новая версия не прошла проверку запуском: exit status 2 \"0.4.2 сломан\""); }},
    {"NewAgentPrintsAnotherVersion", [](Install& t) { t.publish(test::versionAgent("0.4.3"), "0.4.2"); },
     [](Install&) { return is("новая версия не прошла проверку запуском: <nil> \"0.4.3\""); }},
    {"NewAgentNeverEnds", [](Install& t) { t.publish("#!/bin/sh\necho 0.4.2\nexec sleep 600\n", "0.4.2"); },
     [](Install&) { return is("новая версия не прошла проверку запуском: не закончилась за 3 с \"0.4.2\""); }},
    {"NewAgentFloodsItsOutput", [](Install& t) { t.publish("#!/bin/sh\nexec yes 0.4.2\n", "0.4.2"); },
     [](Install&) {
       return Matcher<std::string>(
           StartsWith("новая версия не прошла проверку запуском: вывод длиннее 4096 байт \"0.4.2\\n0.4.2\\n"));
     }},
    {"NewAgentPrintsOddText", [](Install& t) { t.publish("#!/bin/sh\nprintf ' v\"1\\\\\\t\\001 '\n", "0.4.2"); },
     [](Install&) { return is(R"(новая версия не прошла проверку запуском: <nil> "v\"1\\\t\x01")"); }},
    {"OldBundleCannotBeMovedAside",
     [](Install& t) {
       std::ofstream(t.dir.path() / "not-a-folder") << "x";
       t.site.previous = t.dir.path() / "not-a-folder/previous-app";
     },
     [](Install&) { return is("не удалось отложить старую версию: Not a directory"); }},
    {"OldBundleCutShortOnTheWayAsideAfterTheSwap",  // a full disk on the support folder's volume
     [](Install& t) {
       t.site.ops.move = cutShort;
     },
     [](Install&) { return is("не удалось отложить старую версию: No space left on device"); }, true},
    {"OldBundleCutShortOnTheWayAside",
     [](Install& t) {
       t.site.ops.exchange = [](const Place&, const Place&) { return false; };
       t.site.ops.move = cutShort;
     },
     [](Install&) { return is("не удалось отложить старую версию: No space left on device"); }, true},
    {"PreviousBundleCannotBeRemoved",
     [](Install& t) {
       t.site.ops.exchange = [](const Place&, const Place&) { return false; };
       t.site.ops.removeAll = [&t](const fs::path& p) -> Result<> {
         if (p == t.site.previous) return fail(p.string() + "/older-marker: Operation not permitted");
         return removeAll(p);
       };
     },
     [](Install& t) {
       return is("не удалось отложить старую версию: " + t.site.previous.string() +
                 "/older-marker: Operation not permitted");
     }},
    {"NewBundleCannotBeMovedIn",
     [](Install& t) {
       t.site.ops.exchange = [](const Place&, const Place&) { return false; };
       t.site.ops.move = [&t](const Place& from, const Place& to) -> Result<> {
         if (from.path == t.staging() / "Tavrix Browser.app") return fail("занято");
         return move(from, to);
       };
     },
     [](Install&) { return is("не удалось поставить новую версию (вернул старую): занято"); }, true},
};

// The suffix of each test's name comes from the case, so the names must differ and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AtEveryStep, InstallFailure, ValuesIn(failures),
                         [](const TestParamInfo<Failure>& info) { return std::string(info.param.name); });

class Move : public ::testing::Test {
 protected:
  AgentSandbox sandbox;
  TempDir dir;
  fs::path mvLog = dir.path() / "mv.log";
  std::string mv = (dir.path() / "bin/mv").string();

  void SetUp() override {
    // A recording mv in front of the real one, given by its path (as the
    // process object gives the product's).
    fs::create_directories(dir.path() / "bin");
    std::ofstream(mv) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << mvLog.string() << "'\necho >> '"
                      << mvLog.string() << "'\nexec /bin/mv \"$@\"\n";
    fs::permissions(mv, fs::perms::owner_all);
  }
};

TEST_F(Move, RenamesOnOneVolume) {
  fs::create_directories(dir.path() / "a/inner");
  ASSERT_TRUE(move(placeAt(dir.path() / "a"), placeAt(dir.path() / "b"), mv));
  EXPECT_TRUE(fs::exists(dir.path() / "b/inner"));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_FALSE(fs::exists(mvLog));
}

TEST_F(Move, FallsBackToMvAcrossVolumes) {
  if (!fs::is_directory("/dev/shm") || sameVolume("/dev/shm", dir.path()))
    GTEST_SKIP() << "no second volume here";
  const fs::path target = fs::path("/dev/shm") / (dir.path().filename().string() + "-moved");
  fs::create_directories(dir.path() / "a/inner");
  const auto moved = move(placeAt(dir.path() / "a"), placeAt(target), mv);
  const bool there = fs::exists(target / "inner");
  fs::remove_all(target);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_TRUE(there);
  EXPECT_EQ(test::slurp(mvLog), (dir.path() / "a").string() + "|" + target.string() + "|\n");
}

// mv only copies across volumes; any other failure of the rename is its own.
TEST_F(Move, ReportsTheRenamesErrorOnOneVolume) {
  const auto moved = move(placeAt(dir.path() / "missing"), placeAt(dir.path() / "b"), mv);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, "No such file or directory");
  EXPECT_FALSE(fs::exists(mvLog));
}

// Across volumes mv starts in the held folder and names the bundle relative to
// it: a folder renamed meanwhile still gives the one that was held.
TEST_F(Move, MvStartsInTheHeldFolder) {
  if (!fs::is_directory("/dev/shm") || sameVolume("/dev/shm", dir.path()))
    GTEST_SKIP() << "no second volume here";
  fs::create_directories(dir.path() / "held/a/inner");
  UniqueFd held(::open((dir.path() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fs::rename(dir.path() / "held", dir.path() / "renamed");
  const fs::path target = fs::path("/dev/shm") / (dir.path().filename().string() + "-held");
  const auto moved = move({held.get(), "a", dir.path() / "held/a"}, placeAt(target), mv);
  const bool there = fs::exists(target / "inner");
  fs::remove_all(target);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_TRUE(there);
  EXPECT_EQ(test::slurp(mvLog), "a|" + target.string() + "|\n");
}

// The removal walks by descriptor and never follows a link, at the top or
// below it.
TEST(RemoveAll, NeverFollowsALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "keep");
  std::ofstream(dir.path() / "keep/file") << "x";
  fs::create_directories(dir.path() / "tree/sub");
  // One link lies deep in the tree and another is itself the thing to remove; both lead to the
  // folder that must survive.
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "tree/sub/link");
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "top-link");
  ASSERT_TRUE(removeAll(dir.path() / "tree"));
  ASSERT_TRUE(removeAll(dir.path() / "top-link"));
  // symlink_status looks at the name itself. A plain exists() follows links, so it would answer
  // for the target and not for the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "top-link")));
  EXPECT_TRUE(fs::exists(dir.path() / "keep/file"));
  // Nothing to remove counts as success, so callers need not check first.
  EXPECT_TRUE(removeAll(dir.path() / "never-there"));
}

TEST(QuoteText, QuotesAndEscapesLikeAQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"0.4.2", R"("0.4.2")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"версия ✓", R"("версия ✓")"},
      {"\xff\xc3", R"("\xff\xc3")"},           // not UTF-8
      {"\xc2\x85 \xe2\x80\xa8", R"("\u0085 \u2028")"},  // characters that cannot be printed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteText(in), out);
}

}  // namespace
}  // namespace tvx
