// Test helpers for the self-update: small application bundles whose agent is a
// shell script, and the update server's files made from them by the build's own
// packaging step.
#pragma once

#include <filesystem>
#include <string>

namespace tvx::test {

namespace fs = std::filesystem;

// An agent script that prints version for "version" and fails otherwise.
std::string versionAgent(const std::string& version);

// Makes dir/name, a bundle with Info.plist and Contents/Resources/agent holding
// agentScript (executable). Returns its path.
fs::path makeBundle(const fs::path& dir, const std::string& agentScript,
                    const std::string& name = "Tavrix Browser.app");

// Signs the bundle for the codesign stand-in (tests/fakes/bin/codesign) as
// team does ("adhoc": an ad-hoc signature): Contents/_CodeSignature with the
// signer and the seal of every file and link below Contents as they are now.
void signBundle(const fs::path& bundle, const std::string& team);

// Copies a whole bundle (modes and links kept) to dir/name.
fs::path copyBundle(const fs::path& from, const fs::path& dir, const std::string& name = "Tavrix Browser.app");

// The update server's files for bundle in out: the build's packaging step.
void packageBundle(const fs::path& bundle, const fs::path& out, const std::string& version);

// An archive of dir/name as it is (top-level folder name), with zip.
void zipFolder(const fs::path& dir, const std::string& name, const fs::path& zipFile);

// What the bundle's agent prints for "version", trimmed; "" when it fails.
std::string bundleVersion(const fs::path& bundle);

// The file's SHA-256 in lower-case hexadecimal.
std::string sha256Hex(const fs::path& file);

}  // namespace tvx::test
