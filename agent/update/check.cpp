#include "agent/update/check.hpp"

#include <algorithm>
#include <compare>
#include <system_error>
#include <vector>

#include "common/endpoints.hpp"
#include "agent/settings.hpp"
#include "agent/sys/http.hpp"
#include "common/text/text.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t textLimit = 4096;


// One version part as an integer of any length: its sign and its digits
// without leading zeros ("-0" is 0). Anything but an optional sign followed by
// digits is 0.
struct VersionPart {
  bool negative = false;
  std::string digits;  // empty for 0

  auto operator<=>(const VersionPart& other) const {
    if (negative != other.negative) return negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Among numbers of one sign, more digits means larger (or, when negative, smaller).
    auto magnitude = digits.size() != other.digits.size() ? digits.size() <=> other.digits.size()
                                                          : digits.compare(other.digits) <=> 0;
    return negative ? 0 <=> magnitude : magnitude;
  }
  bool operator==(const VersionPart&) const = default;
};

VersionPart versionPart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return {};
  return {negative, std::string(digits)};
}

std::vector<VersionPart> versionParts(std::string_view version) {
  const std::string trimmed = trimSpace(version);
  std::vector<VersionPart> parts;
  std::string_view rest = trimmed;
  while (parts.size() < 3) {
    const auto dot = rest.find('.');
    parts.push_back(versionPart(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::string updateBase(const Switches& switches) {
  std::string base = switches.updateBase;
  if (base.empty()) return std::string(endpoints::updateBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::string> fetchText(const std::string& url, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.followRedirects = true;
  request.maxBody = textLimit;
  auto response = httpExchange(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(url + ": HTTP " + std::to_string(response->status));
  return trimSpace(response->body);
}

std::string publishedDigest(std::string_view text) {
  const std::string trimmed = trimSpace(text);
  return trimmed.substr(0, trimmed.find_first_of(" \t\n\v\f\r"));
}

bool newer(std::string_view candidate, std::string_view current) {
  const auto a = versionParts(candidate);
  const auto b = versionParts(current);
  for (std::size_t i = 0; i < 3; ++i) {
    const VersionPart x = i < a.size() ? a[i] : VersionPart{};
    const VersionPart y = i < b.size() ? b[i] : VersionPart{};
    if (x != y) return x > y;
  }
  return false;
}

fs::path bundlePathOf(const fs::path& executable) {
  // Contents/Resources/agent -> Contents/Resources -> Contents -> the bundle.
  const fs::path bundle = executable.parent_path().parent_path().parent_path();
  if (!bundle.has_filename() || !bundle.filename().string().ends_with(".app")) return {};
  return bundle;
}

fs::path bundlePath(const Settings& settings) {
  if (settings.executable.empty()) return {};
  fs::path exe = settings.executable;
  if (exe.is_relative()) exe = settings.startDir / exe;
  std::error_code ec;
  exe = fs::canonical(exe, ec);
  if (ec) return {};
  return bundlePathOf(exe);
}

}  // namespace tvx
