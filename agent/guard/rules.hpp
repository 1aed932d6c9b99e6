// What the assistant may ask of the browser: one table of the DevTools
// commands whose parameters name a URL the browser loads, a file or folder on
// the Mac, a device permission, a port, another command, or a target of the
// browser's own, each with its rule and the reason. Every command sent to a
// session is judged by that session's target too (guard/targets.hpp).
// Commands not named here pass unchanged; a download folder outside the
// assistant's folder is the one parameter put right instead of refused. The
// table is checked against the protocol description the installed browser
// serves (/json/protocol) and against docs/security.md, which shows it.
#pragma once

#include <span>
#include <string_view>

namespace tvx::guard {

enum class Check {
  // A URL the browser loads: http, https, data, blob, about:blank, about:srcdoc.
  webUrl,
  // A path, or a list of paths, inside the assistant's folder.
  insideFolder,
  // A download folder: one outside the assistant's folder is put back to it,
  // and the command passes with that folder in its place (clients such as
  // Playwright name a folder of their own on connecting; downloads land in
  // the assistant's folder either way).
  downloadFolder,
  // Permission grants only for what stays inside the browser window
  // (grantPermissions' list, or setPermission's descriptor when the setting
  // is "granted").
  harmlessGrant,
  // Editing commands sent with a key: none that pastes (reads the Mac's
  // clipboard).
  noPaste,
  // A DevTools command carried inside this one: judged as a command itself.
  nestedCommand,
  // A target to attach to: refused when the browser has reported it as one
  // of its own pages; one it has not reported passes, and the session it
  // gets is judged by the target the browser then reports.
  notBrowsersOwn,
  // The session (or the attached target) a command inside this one goes to:
  // one the browser opened on this connection for a page of the web.
  webSession,
  // The command is refused, whatever its parameters.
  refused,
  // Reviewed: names no file, loads nothing and reaches no device.
  passes,
};

struct Rule {
  std::string_view method;
  // The parameter, its path inside "params" with "." between object members
  // and array elements alike ("data.files", "cookies.url"); empty for the
  // command as a whole.
  std::string_view param;
  Check check;
  std::string_view reason;  // why, for docs/security.md
};

// Every rule, in the order of the protocol's domains.
std::span<const Rule> commandRules();

// The rules that judge method (never the ones that pass): empty for a
// command that passes unchanged.
std::span<const Rule> rulesFor(std::string_view method);

// What a grant may give: permissions whose effect stays inside the browser
// window. grantPermissions names them by the protocol's permission types,
// setPermission's descriptor by the names of the Permissions API.
std::span<const std::string_view> harmlessPermissionTypes();
std::span<const std::string_view> harmlessPermissionNames();

}  // namespace tvx::guard
