// Which URLs the assistant may have the browser load: the schemes of the web
// only, judged on the scheme as the browser itself reads it. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tvx::guard {

// The scheme of url, lower case, as the browser's URL parser finds it: white
// space and control characters at both ends dropped, tabs and line breaks
// dropped everywhere, then the letters before the first ':' when they make a
// scheme (a letter, then letters, digits, '+', '-' or '.'). Empty when the
// URL has none (the browser takes it for an invalid URL).
std::string urlScheme(std::string_view url);

// True for a URL the browser loads from the web or from the page's own
// memory: http, https, data and blob, and about:blank and about:srcdoc
// (the other about: pages are the browser's own). The empty URL (a new tab's
// about:blank) counts too. Never file:, filesystem:, chrome:, devtools:,
// view-source:, javascript: or any other scheme.
bool loadsOnlyFromTheWeb(std::string_view url);

}  // namespace tvx::guard
