#include "agent/guard/web_url.hpp"

#include <array>

namespace tvx::guard {
namespace {

// The browser trims every byte up to and including the space from both ends.
bool trimmedAtEnds(unsigned char c) { return c <= 0x20; }
// and drops these wherever they are.
bool droppedInside(char c) { return c == '\t' || c == '\n' || c == '\r'; }

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool schemeChar(char c) { return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The URL as the browser parses it: ends trimmed, tabs and line breaks gone.
std::string cleaned(std::string_view url) {
  std::size_t b = 0, e = url.size();
  while (b < e && trimmedAtEnds(static_cast<unsigned char>(url[b]))) ++b;
  while (e > b && trimmedAtEnds(static_cast<unsigned char>(url[e - 1]))) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (!droppedInside(url[i])) out.push_back(url[i]);
  return out;
}

std::string schemeOf(std::string_view clean) {
  const auto colon = clean.find(':');
  if (colon == std::string_view::npos || colon == 0 || !letter(clean[0])) return "";
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!schemeChar(clean[i])) return "";
    scheme.push_back(lower(clean[i]));
  }
  return scheme;
}

}  // namespace

std::string urlScheme(std::string_view url) { return schemeOf(cleaned(url)); }

bool loadsOnlyFromTheWeb(std::string_view url) {
  const std::string clean = cleaned(url);
  if (clean.empty()) return true;
  const std::string scheme = schemeOf(clean);
  static constexpr std::array<std::string_view, 4> web = {"http", "https", "data", "blob"};
  for (std::string_view s : web)
    if (scheme == s) return true;
  if (scheme != "about") return false;
  // Exactly about:blank or about:srcdoc, a query or fragment after them
  // allowed; any other about: page is one of the browser's own.
  std::string_view page = std::string_view(clean).substr(scheme.size() + 1);
  page = page.substr(0, page.find_first_of("?#"));
  return page == "blank" || page == "srcdoc";
}

}  // namespace tvx::guard
