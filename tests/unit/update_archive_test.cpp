// The update archive: judged whole by the one zip reader before anything is
// written, then unpacked through descriptors with modes of our own. Archives
// are made in the test, lies included.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/update/unpack.hpp"
#include "common/sys/fd.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/zip_writer.hpp"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace ::testing;
using test::ZipWriter;
using test::zipFile;
using test::zipFolder;
using test::zipLink;

// The closing slash makes this a folder entry as it stands and a prefix for the names inside the
// bundle.
const std::string app = "Tavrix Browser.app/";

// A sound bundle's first entries, to which each case adds its fault.
ZipWriter soundStart() {
  // Four entries, three folders and the agent; the case with 100000 more counts on that number.
  // The agent's mode 0100755 is the regular file type plus 0755.
  ZipWriter z;
  z.add(zipFolder(app)).add(zipFolder(app + "Contents/")).add(zipFolder(app + "Contents/Resources/"));
  z.add(zipFile(app + "Contents/Resources/agent", "#!/bin/sh\necho 0.4.2\n", 0100755));
  return z;
}

// The staging folder lies inside a temporary folder that the result owns. A listing of dir
// therefore also shows what was written beside staging, and the files last as long as the caller
// keeps the result. into is built from dir, so dir must stay declared first.
struct Unpacked {
  test::TempDir dir;
  fs::path into = dir.path() / "staging";
  Result<> result;
};

// Judges the archive and, when it is fit, unpacks it into a fresh folder held
// by descriptor.
std::unique_ptr<Unpacked> judgeAndUnpack(const std::string& bytes, const ArchiveLimits& limits = {}) {
  auto u = std::make_unique<Unpacked>();
  fs::create_directories(u->into);
  const zip::Source source = zip::memorySource(bytes);
  auto plan = judgeArchive(source, limits);
  if (!plan) {
    // A refused archive never reaches unpackArchive, so the staging folder made above stays empty.
    u->result = std::unexpected(plan.error());
    return u;
  }
  UniqueFd held(::open(u->into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  u->result = unpackArchive(source, *plan, held.get(), limits);
  return u;
}

// Everything below root, as relative names.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root).string());
  // The directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a link reports itself and not its target. The mask 07777 keeps the setuid, setgid
// and sticky bits in view. A path that cannot be read gives 0, which matches no mode expected
// here.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Archive, UnpacksASoundBundleWithModesOfItsOwn) {
  ZipWriter z;
  z.add(zipFolder(app, 040777)).add(zipFolder(app + "Contents/", 040777));
  // 0106777 is a regular file (0100000) with setuid and setgid (06000) and 0777. The archive has
  // no entry for the Resources folder above it, so the writer has to make that folder itself.
  z.add(zipFile(app + "Contents/Resources/agent", "#!/bin/sh\necho 0.4.2\n", 0106777));  // setuid, 0777
  z.add(zipFile(app + "Contents/Info.plist", "<plist/>", 0100666));
  z.add(zipFolder(app + "Contents/Frameworks/A.framework/Versions/A/"));
  z.add(zipFile(app + "Contents/Frameworks/A.framework/Versions/A/A", std::string(200000, 'x'), 0100755));
  // The two framework links form a chain: A.framework/A leads to Versions/Current/A, and Current
  // leads to the folder A. Reading the file through A.framework/A below proves both at once.
  z.add(zipLink(app + "Contents/Frameworks/A.framework/Versions/Current", "A"));
  z.add(zipLink(app + "Contents/Frameworks/A.framework/A", "Versions/Current/A"));
  z.add(zipLink(app + "Contents/Resources/plist", "../Info.plist"));
  // The one other top folder that is tolerated: the archive is still fit, and this entry is simply
  // not unpacked.
  z.add(zipFile("__MACOSX/Tavrix Browser.app/._Contents", "attributes"));
  const auto u = judgeAndUnpack(z.finish());
  ASSERT_TRUE(u->result) << u->result.error().text;

  const fs::path bundle = u->into / "Tavrix Browser.app";
  EXPECT_EQ(test::slurp(bundle / "Contents/Resources/agent"), "#!/bin/sh\necho 0.4.2\n");
  EXPECT_EQ(test::slurp(bundle / "Contents/Frameworks/A.framework/A"), std::string(200000, 'x'));
  // Compares the link's own text, so the target must have been kept relative as the archive gave
  // it.
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/Resources/plist"), "../Info.plist");
  EXPECT_FALSE(fs::exists(u->into / "__MACOSX"));
  // Ours, whatever the archive and the umask said: no setuid, nothing
  // writable by group or others.
  EXPECT_EQ(modeOf(bundle), 0755u);
  EXPECT_EQ(modeOf(bundle / "Contents"), 0755u);
  EXPECT_EQ(modeOf(bundle / "Contents/Resources"), 0755u);  // made on the way
  EXPECT_EQ(modeOf(bundle / "Contents/Resources/agent"), 0755u);
  EXPECT_EQ(modeOf(bundle / "Contents/Info.plist"), 0644u);
}

// An archive that must be refused before anything of it is written.
struct Unfit {
  // The archive is a function, so it is built when its case runs and not while the table is
  // initialised, which matters for the case with 100000 entries.
  const char* name;
  std::function<std::string()> archive;
  const char* error;  // the text after "архив не годится: "
};

// Lets googletest show a case by its name instead of the raw bytes of the struct.
void PrintTo(const Unfit& c, std::ostream* os) { *os << c.name; }

class ArchiveRefused : public TestWithParam<Unfit> {};

TEST_P(ArchiveRefused, BeforeAnythingIsWritten) {
  const auto u = judgeAndUnpack(GetParam().archive());
  ASSERT_FALSE(u->result);
  EXPECT_EQ(u->result.error().text, "архив не годится: " + std::string(GetParam().error));
  // Only the empty staging folder may exist: nothing inside it from the sound entries that come
  // first, and nothing beside it.
  EXPECT_THAT(listing(u->dir.path()), ElementsAre("staging"));
}

std::string withFault(const test::ZipItem& fault) { return soundStart().add(fault).finish(); }

// The errors quote an entry as the archive spells it but the link in its way in lower case,
// because names are compared without case. Links are followed part by part: from Contents,
// "Resources/../../.." goes to Resources, back to Contents, to the bundle and then out of it. The
// size case declares 3 GiB of zeros against a limit of 1073741824 bytes, which is 1 GiB.
const Unfit unfitArchives[] = {
    {"DotDot", [] { return withFault(zipFile(app + "../x", "x")); }, "Tavrix Browser.app/../x: путь выходит из папки (..)"},
    {"DotDotAtTheTop", [] { return withFault(zipFile("../x", "x")); }, "../x: путь выходит из папки (..)"},
    {"Absolute", [] { return withFault(zipFile("/abs/x", "x")); }, "/abs/x: абсолютный путь"},
    {"FileThroughAnEarlierLink",
     [] {
       // From Contents the link ".." leads to the bundle's own folder, still inside, so the link
       // alone would pass. It is the file beneath it that is refused.
       return soundStart().add(zipLink(app + "Contents/up", "..")).add(zipFile(app + "Contents/up/x", "x")).finish();
     },
     "Tavrix Browser.app/Contents/up/x: лежит за ссылкой или в файле tavrix browser.app/contents/up"},
    {"FileThroughALinkOtherCase",
     [] {
       // The link is "Up" and the file goes through "uP", which a volume that ignores case treats
       // as the same name. Both become "up" before they are compared.
       return soundStart().add(zipLink(app + "Contents/Up", "..")).add(zipFile(app + "contents/uP/x", "x")).finish();
     },
     "Tavrix Browser.app/contents/uP/x: лежит за ссылкой или в файле tavrix browser.app/contents/up"},
    {"LinkLeavingTheBundle", [] { return withFault(zipLink(app + "Contents/up", "../..")); },
     "Tavrix Browser.app/Contents/up: ссылка ведёт за пределы приложения"},
    {"AbsoluteLink", [] { return withFault(zipLink(app + "Contents/passwd", "/etc/passwd")); },
     "Tavrix Browser.app/Contents/passwd: ссылка ведёт за пределы приложения"},
    {"LinkClimbingAfterItDescended", [] { return withFault(zipLink(app + "Contents/x", "Resources/../../..")); },
     "Tavrix Browser.app/Contents/x: ссылка ведёт за пределы приложения"},
    {"TopLevelLink", [] { return ZipWriter().add(zipLink("Tavrix Browser.app", "/Applications/Other.app")).finish(); },
     "Tavrix Browser.app: ссылка ведёт за пределы приложения"},
    {"NotUtf8", [] { return withFault(zipFile(app + "\xff\xfe", "x")); },
     "имя \"Tavrix Browser.app/\\xff\\xfe\" не UTF-8 или с управляющим символом"},
    {"ControlCharacter", [] { return withFault(zipFile(app + "a\x1b[2Jb", "x")); },
     "имя \"Tavrix Browser.app/a\\x1b[2Jb\" не UTF-8 или с управляющим символом"},
    {"EmptyPart", [] { return withFault(zipFile(app + "Contents//x", "x")); },
     "Tavrix Browser.app/Contents//x: пустая часть пути"},
    {"Fifo", [] { return withFault({app + "fifo", 010644, "", false, {}, {}}); }, "Tavrix Browser.app/fifo: не файл, не папка и не ссылка"},
    {"Device", [] { return withFault({app + "disk", 060600, "", false, {}, {}}); }, "Tavrix Browser.app/disk: не файл, не папка и не ссылка"},
    {"SameNameTwice", [] { return withFault(zipFile(app + "contents/resources/AGENT", "x")); },
     "Tavrix Browser.app/contents/resources/AGENT: имя повторяется"},
    {"LocalHeaderNamesAnother",
     [] {
       auto item = zipFile(app + "Contents/x", "x");
       // The central directory keeps the sound name and only the header beside the data says
       // "../../x"; a disagreement between the two is enough to refuse.
       item.localName = "../../x";
       return withFault(item);
     },
     "Tavrix Browser.app/Contents/x: локальный заголовок называет другое имя"},
    {"HundredThousandEmptyEntries",
     [] {
       ZipWriter z = soundStart();
       // With the four entries of the sound start this makes 100004, and the 16-bit field keeps
       // 100004 - 65536 = 34468, the number in the error.
       for (int i = 0; i < 100000; ++i) z.add(zipFile(app + "e" + std::to_string(i), "", 0100644));
       return z.finish();  // the 16-bit count wraps, as a zip tool without zip64 writes it
     },
     "записей больше 4096 (34468)"},
    {"ThreeGiBPackedIntoAFewMiB",
     [] { return soundStart().addZeros(app + "zeros", std::uint64_t{3} << 30).finish(); },
     "распакованный больше 1073741824 байт"},
    {"NotAZip", [] { return std::string("PK\3\4 and then nothing"); }, "не zip-архив"},
    {"Empty", [] { return std::string(); }, "не zip-архив"},
};

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Archives, ArchiveRefused, ValuesIn(unfitArchives),
                         [](const TestParamInfo<Unfit>& info) { return std::string(info.param.name); });

TEST(Archive, SizesThatLieStopTheWritingAtTheClaimedSize) {
  auto lying = zipFile(app + "big", std::string(4 << 20, '\0'));
  // 4 MiB of zeros that claim to be 1024 bytes. The judging sees only the claim and lets it pass,
  // so the writer has to notice.
  lying.claimedSize = 1024;
  const auto u = judgeAndUnpack(soundStart().add(lying).finish());
  ASSERT_FALSE(u->result);
  EXPECT_EQ(u->result.error().text, "архив не годится: Tavrix Browser.app/big: размер не совпал с заявленным");
  // A part of the file may remain after the failure, but never more than was claimed.
  EXPECT_LE(fs::file_size(u->into / "Tavrix Browser.app/big"), 1024u);
}

TEST(Archive, DamagedDataFailItsCrc) {
  std::string bytes = soundStart().add({app + "f", 0100644, std::string(1000, 'a') + "end", false, {}, {}}).finish();
  // The search works only if the data lie in the archive uncompressed, which the assertion after
  // it confirms. It finds the last of the 1000 letters, and changing that one byte leaves all
  // sizes as they were, so only the checksum can tell.
  const auto at = bytes.find("aend");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'b';
  const auto u = judgeAndUnpack(bytes);
  ASSERT_FALSE(u->result);
  EXPECT_EQ(u->result.error().text, "архив не годится: Tavrix Browser.app/f: контрольная сумма CRC-32 не совпала");
}

TEST(Archive, TheWritingHasATimeLimitAndASizeLimit) {
  const std::string bytes = soundStart().add(zipFile(app + "f", std::string(100000, 'a'))).finish();
  ArchiveLimits late;
  // A limit of 0 ms has passed by the time it is looked at, so the outcome does not depend on the
  // machine's speed.
  late.timeLimit = std::chrono::milliseconds(0);
  const auto slow = judgeAndUnpack(bytes, late);
  ASSERT_FALSE(slow->result);
  EXPECT_EQ(slow->result.error().text, "распаковка: не закончилась за 0 мс");

  // What is written counts too, not only what the directory declares.
  ArchiveLimits small;
  const zip::Source source = zip::memorySource(bytes);
  // The plan is judged with the default limits and the total is lowered only afterwards. Judged
  // with 50000, the archive would be refused for its declared 100000 bytes and the writer's own
  // count would never be tested.
  auto plan = judgeArchive(source, small);
  ASSERT_TRUE(plan);
  small.totalSize = 50000;
  test::TempDir dir;
  UniqueFd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto written = unpackArchive(source, *plan, held.get(), small);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "распаковка: больше 50000 байт");
}

// Should a plan ever hold a file beneath a link, the writer still goes through
// no link: the file is not written where the link leads.
TEST(Archive, TheWriterFollowsNoLink) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "staging");
  fs::create_directories(dir.path() / "outside");
  // The plan is put together by hand, because judgeArchive refuses an archive with a file behind a
  // link and would never give this one.
  ArchivePlan plan;
  zip::Entry link{.name = "up", .kind = zip::Kind::link};
  const std::string bytes = ZipWriter().add(zipFile("x", "x")).finish();
  const auto source = zip::memorySource(bytes);
  auto fileEntry = zip::readDirectory(source, 10);
  ASSERT_TRUE(fileEntry);
  // A real entry from a real archive, so that its data can be read; only its name is changed to
  // lie beneath the link.
  zip::Entry file = fileEntry->front();
  file.name = "up/x";
  // The link comes first, so it is already in place when the file is written. The second value of
  // an item is the link's target and stays empty for a file.
  plan.items = {{link, (dir.path() / "outside").string()}, {file, ""}};
  UniqueFd held(::open((dir.path() / "staging").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto written = unpackArchive(source, plan, held.get(), {});
  ASSERT_FALSE(written);
  // The error names "up/", the folder part that could not be entered, and not the file.
  EXPECT_THAT(written.error().text, StartsWith("распаковка: up/: "));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

}  // namespace
}  // namespace tvx
