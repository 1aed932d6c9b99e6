#include "agent/update/check.hpp"

#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "agent/endpoints.hpp"
#include "agent/settings.hpp"
#include "agent/sys/http.hpp"
#include "agent/text.hpp"
#include "agent/timings.hpp"

namespace tvx {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t textLimit = 4096;
constexpr long redirectLimit = 10;

// The path this program was started from, taken before main runs: later the
// file may have been moved (an update puts the old bundle aside) and the
// system's own answer would follow it there.
std::string startedFrom() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // learns the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return std::string(buf.data());
#else
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
#endif
}

const std::string executableAtStart = startedFrom();

// A decimal integer with an optional sign, or 0 for anything else.
long long versionPart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return negative ? -value : value;
}

std::vector<long long> versionParts(std::string_view version) {
  const std::string trimmed = trimSpace(version);
  std::vector<long long> parts;
  std::string_view rest = trimmed;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(versionPart(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::string updateBase() {
  std::string base = env("TVX_UPDATE_BASE");
  if (base.empty()) return std::string(endpoints::updateBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<std::string> fetchText(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = timings().updateTextTimeout;
  request.followRedirects = true;
  request.maxRedirects = redirectLimit;
  request.maxBody = textLimit;
  auto response = httpExchange(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return fail(url + ": HTTP " + std::to_string(response->status));
  return trimSpace(response->body);
}

bool newer(std::string_view candidate, std::string_view current) {
  const auto a = versionParts(candidate);
  const auto b = versionParts(current);
  for (std::size_t i = 0; i < 3; ++i) {
    const long long x = i < a.size() ? a[i] : 0;
    const long long y = i < b.size() ? b[i] : 0;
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

fs::path bundlePath() {
  if (executableAtStart.empty()) return {};
  fs::path exe = executableAtStart;
  if (exe.is_relative()) exe = settings().startDir / exe;
  std::error_code ec;
  exe = fs::canonical(exe, ec);
  if (ec) return {};
  return bundlePathOf(exe);
}

}  // namespace tvx
