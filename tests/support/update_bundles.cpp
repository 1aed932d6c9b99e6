/*
 * Makes small application bundles that the update code can unpack, check and run, and the archives
 * that carry them. The usual path is makeBundle with a script from versionAgent, then signBundle,
 * then packageBundle or zipFolder; bundleVersion later tells which bundle ended up in place.
 * Signing comes after the last change to the content, because the seal records hashes of the files
 * as they are at that moment. The helpers that run packaging programs report failure through gtest
 * assertions.
 */
#include "tests/support/update_bundles.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "common/text/text.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sandbox.hpp"

namespace tvx::test {

// The version goes between single quotes in the script, so it must not contain one itself.
std::string versionAgent(const std::string& version) {
  return "#!/bin/sh\nif [ \"$1\" = version ]; then echo '" + version + "'; exit 0; fi\nexit 3\n";
}

fs::path makeBundle(const fs::path& dir, const std::string& agentScript, const std::string& name) {
  const fs::path bundle = dir / name;
  fs::create_directories(bundle / "Contents/Resources");
  fs::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/Info.plist") << "<plist><dict><key>CFBundleIdentifier</key>"
                                                   "<string>ai.tavrix.browser</string></dict></plist>\n";
  const fs::path agent = bundle / "Contents/Resources/agent";
  std::ofstream(agent, std::ios::binary) << agentScript;
  // Replaces the mode the stream created, which has no execute bits, with 0755 whatever the umask
  // is.
  fs::permissions(agent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  return bundle;
}

void signBundle(const fs::path& bundle, const std::string& team) {
  const fs::path contents = bundle / "Contents";
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(contents); it != fs::recursive_directory_iterator(); ++it) {
    // The signature cannot cover itself, so signing again gives the same seal. Only the folder
    // directly below Contents is skipped; one of that name deeper down is sealed like other
    // content.
    if (it.depth() == 0 && it->path().filename() == "_CodeSignature") {
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().lexically_relative(contents).string();
    // Tested first because is_regular_file follows links and would record a link as the file it
    // points to. Plain folders get no line.
    if (it->is_symlink())
      lines.push_back("link " + path + " " + fs::read_symlink(it->path()).string());
    else if (it->is_regular_file())
      lines.push_back("file " + path + " " + sha256Hex(it->path()));
  }
  // The stand-in lists them in byte order of their paths, as "sort" in the C locale does.
  std::ranges::sort(lines, [](const std::string& a, const std::string& b) {
    // Compares from after the kind: "link A x" comes before "file B y", although "file" sorts
    // before "link".
    return a.substr(a.find(' ') + 1) < b.substr(b.find(' ') + 1);
  });
  fs::create_directories(contents / "_CodeSignature");
  std::ofstream(contents / "_CodeSignature/signer") << team;
  std::ofstream seal(contents / "_CodeSignature/CodeResources", std::ios::binary);
  for (const std::string& line : lines) seal << line << "\n";
}

fs::path copyBundle(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path to = dir / name;
  // Without copy_symlinks the links would become copies of their targets and no longer match the
  // seal. Files already at the destination make the copy throw.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return to;
}

void packageBundle(const fs::path& bundle, const fs::path& out, const std::string& version) {
  ProgramRun run = runProgram({TVX_CMAKE_COMMAND, "-DBUNDLE=" + bundle.string(), "-DOUT=" + out.string(),
                               "-DVERSION=" + version, "-P", TVX_PACKAGE_SCRIPT});
  // A failed assertion only returns from this function; the calling test goes on unless it checks
  // for fatal failures.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

void zipFolder(const fs::path& dir, const std::string& name, const fs::path& zipFile) {
  // zip adds to an archive that exists, which would keep old entries.
  fs::remove(zipFile);
  // The paths are passed as $1 to $3, so spaces in them need no escaping. zipFile is made absolute
  // because the shell changes folder first; -y stores links as links.
  ProgramRun run = runProgram({"/bin/sh", "-c", "cd \"$1\" && zip -q -r -y \"$2\" \"$3\"", "sh", dir.string(),
                               fs::absolute(zipFile).string(), name});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
}

std::string bundleVersion(const fs::path& bundle) {
  ProgramRun run = runProgram({(bundle / "Contents/Resources/agent").string(), "version"});
  return run.status == 0 ? trimSpace(run.out) : "";
}

std::string sha256Hex(const fs::path& file) {
  // slurp gives "" for an unreadable file, so that yields the hash of empty content, not an error.
  const std::string data = slurp(file);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &size, EVP_sha256(), nullptr);
  // Only the first size bytes of the buffer are the digest: 32 bytes, hence 64 digits.
  return hexLower({reinterpret_cast<const char*>(md.data()), size});
}

}  // namespace tvx::test
