// The update server as the agent sees it: its base URL, small text downloads,
// the version comparison and the bundle that holds the running agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/bundle.hpp"  // bundleName
#include "common/error.hpp"

namespace tvx {

struct Settings;
struct Switches;

// The update server's three files, below the base URL.
inline constexpr std::string_view versionFile = "/VERSION";
inline constexpr std::string_view digestFile = "/TavrixBrowser.zip.sha256";
inline constexpr std::string_view archiveFile = "/TavrixBrowser.zip";

// The bundle's own name, also at the top level of the archive.

// TVX_UPDATE_BASE without its trailing "/" characters, else the built-in URL.
std::string updateBase(const Switches& switches);

// GET for a small text file: limit (20 s in the product) for the whole exchange, redirects followed,
// at most 4096 bytes read. Returns the trimmed text, "<url>: HTTP <status>" for
// a status other than 200, or the HTTP client's error. Blocks.
Result<std::string> fetchText(const std::string& url, std::chrono::milliseconds limit);

// The digest that the digest file publishes: its first white-space-separated
// word ("" when it has none).
std::string publishedDigest(std::string_view text);

// Whether candidate is a newer version than current: the first three
// dot-separated numbers compared in turn; a missing or non-numeric part is 0.
bool newer(std::string_view candidate, std::string_view current);

// The application bundle that holds the running agent (three levels above the
// executable, named "*.app"), or an empty path. The executable's path is the one
// it was started from, so after the bundle was swapped it names the new bundle.
std::filesystem::path bundlePath(const Settings& settings);

// The same for a given executable path (absolute, links resolved).
std::filesystem::path bundlePathOf(const std::filesystem::path& executable);

}  // namespace tvx
