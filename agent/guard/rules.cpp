/*
 * Holds a table, fixed at compile time, that ties browser commands and their parameters to the
 * check each must meet, and finds a command's rows by binary search. Judge::judge passes a
 * command's method to rulesFor; Judge::breaks then applies each returned row's check to the value
 * that lookup finds under the row's dotted parameter. A method with no row gets an empty span and
 * is not held back by these rules, so a command is restricted here only once it has a row. The
 * data is constant and has static storage, so the spans handed out stay valid and can be read from
 * several threads without a lock.
 */
#include "agent/guard/rules.hpp"

#include <algorithm>
#include <array>

namespace tvx::guard {
namespace {

using enum Check;

// Shared reason text for rows that let an origin through. Unquoted, origin in a row is this text;
// quoted, "origin" is the name of a parameter, and some rows hold both. The verdict comes from the
// row's check alone: the judge reads the method, parameter and check, not this text.
constexpr std::string_view origin = "names the web origin whose data or setting it is; nothing is loaded";
// Some rows with this reason have paths such as cookies.url, where the protocol has an array on
// the way. lookup steps only through objects and would report such a value as misshapen, which
// refuses the command. These rows do no harm because breaks returns for passes before it calls
// lookup; a row with a real check needs a path that leads through objects only.
constexpr std::string_view cookie = "a cookie's site, path or URL; nothing is loaded";
// A pattern only selects requests and gives none of them a new destination, hence passes. Compare
// Fetch.enable, whose urlPattern carries this reason, with Fetch.continueRequest, whose url
// replaces the request's address and is therefore held to webUrl.
constexpr std::string_view pattern = "a pattern or substring that matches request URLs; nothing is loaded";
// Applies where the URL picks out content the page already holds. Network.loadNetworkResource also
// takes a url, but makes the browser fetch it, so that row has the webUrl check instead.
constexpr std::string_view loaded = "a resource the page has already loaded";
// The ServiceWorker rows with this reason all pass, so rulesFor returns nothing for their methods;
// they record that the parameter was considered.
constexpr std::string_view worker = "a service worker of a web origin";
// Used by rows that are refused outright. Their parameter is empty because breaks answers refused
// before it looks at params, so the command fails whatever it carries, even with no params at all.
constexpr std::string_view devtools =
    "DevTools' own pages can read and write the Mac's files for their user, and a page attached through them "
    "would run past this guard";

// Sorted by method, then parameter, so that rulesFor can search it.
constexpr auto table = std::to_array<Rule>({
    {"Browser.addPrivacySandboxEnrollmentOverride", "url", passes, "marks a site as enrolled; nothing is loaded"},
    {"Browser.grantPermissions", "origin", passes, origin},
    {"Browser.grantPermissions", "permissions", harmlessGrant,
     "camera, microphone, screen, clipboard, location, devices and the local network are the user's to give; "
     "the browser's own prompt still asks the user"},
    {"Browser.setDownloadBehavior", "behavior", passes,
     "\"default\" saves into the profile's download folder, which the agent sets to the assistant's folder"},
    {"Browser.setDownloadBehavior", "downloadPath", downloadFolder,
     "downloads land in the assistant's folder only: another folder is replaced by it (Playwright names its own "
     "on connecting)"},
    {"Browser.setPermission", "embeddedOrigin", passes, origin},
    {"Browser.setPermission", "origin", passes, origin},
    {"Browser.setPermission", "permission", harmlessGrant,
     "a \"granted\" setting is a grant: the same permissions as grantPermissions; \"denied\" and \"prompt\" pass"},
    {"Browser.setPermission", "setting", passes, "judged with the permission it sets"},
    {"CacheStorage.deleteEntry", "request", passes, "a cached request's URL, used as a key"},
    {"CacheStorage.requestCacheNames", "securityOrigin", passes, origin},
    {"CacheStorage.requestCachedResponse", "requestURL", passes, "a cached request's URL, used as a key"},
    {"CacheStorage.requestEntries", "pathFilter", passes, pattern},
    {"Cast.enable", "presentationUrl", passes, "looks for cast devices that can show the URL; nothing is loaded on the Mac"},
    {"Cast.startDesktopMirroring", "", refused, "sends the Mac's whole screen, not the browser's tab"},
    {"DOM.pushNodeByPathToFrontend", "path", passes, "a path in the page's document"},
    {"DOM.setFileInputFiles", "files", insideFolder, "the files' content goes into the page"},
    {"DOMDebugger.removeXHRBreakpoint", "url", passes, pattern},
    {"DOMDebugger.setXHRBreakpoint", "url", passes, pattern},
    {"DOMStorage.clear", "storageId.securityOrigin", passes, origin},
    {"DOMStorage.getDOMStorageItems", "storageId.securityOrigin", passes, origin},
    {"DOMStorage.removeDOMStorageItem", "storageId.securityOrigin", passes, origin},
    {"DOMStorage.setDOMStorageItem", "storageId.securityOrigin", passes, origin},
    {"Debugger.setBlackboxPatterns", "patterns", passes, "script URLs the debugger steps over"},
    {"Debugger.setBlackboxPatterns", "skipAnonymous", passes, "script URLs the debugger steps over"},
    {"Debugger.setBreakpointByUrl", "url", passes, "script URLs to stop in"},
    {"Debugger.setBreakpointByUrl", "urlRegex", passes, "script URLs to stop in"},
    {"DeviceAccess.selectPrompt", "", refused,
     "picks a Bluetooth, USB, serial or HID device of the Mac for a page in the user's place; the user answers "
     "the browser's own prompt"},
    {"Extensions.loadUnpacked", "", refused,
     "an extension reaches past the page (it can open downloaded files and talk to programs of the Mac), so "
     "none is loaded, not even from the assistant's folder"},
    {"FedCm.openUrl", "accountUrlType", passes, "opens the identity provider's own web page"},
    {"Fetch.continueRequest", "url", webUrl, "the page's request then loads this URL"},
    {"Fetch.enable", "patterns.urlPattern", passes, pattern},
    {"FileSystem.getDirectory", "bucketFileSystemLocator", passes,
     "a folder of a web origin's private file system inside the profile, not of the Mac"},
    {"FileSystem.getDirectory", "bucketFileSystemLocator.pathComponents", passes,
     "a folder of a web origin's private file system inside the profile, not of the Mac"},
    {"IndexedDB.clearObjectStore", "securityOrigin", passes, origin},
    {"IndexedDB.deleteDatabase", "securityOrigin", passes, origin},
    {"IndexedDB.deleteObjectStoreEntries", "securityOrigin", passes, origin},
    {"IndexedDB.getMetadata", "securityOrigin", passes, origin},
    {"IndexedDB.requestData", "securityOrigin", passes, origin},
    {"IndexedDB.requestDatabase", "securityOrigin", passes, origin},
    {"IndexedDB.requestDatabaseNames", "securityOrigin", passes, origin},
    {"Input.dispatchDragEvent", "data.files", insideFolder, "the dropped files' content goes into the page"},
    {"Input.dispatchDragEvent", "data.items.baseURL", passes, "the base URL of dropped markup; nothing is loaded"},
    {"Input.dispatchKeyEvent", "commands", noPaste, "a paste command puts the Mac's clipboard into the page"},
    {"Network.deleteCookies", "partitionKey.topLevelSite", passes, cookie},
    {"Network.deleteCookies", "path", passes, cookie},
    {"Network.deleteCookies", "url", passes, cookie},
    {"Network.emulateNetworkConditionsByRule", "matchedNetworkConditions.urlPattern", passes, pattern},
    {"Network.fetchSchemefulSite", "origin", passes, origin},
    {"Network.getCertificate", "origin", passes, origin},
    {"Network.getCookies", "urls", passes, cookie},
    {"Network.loadNetworkResource", "url", webUrl, "the browser fetches the URL and returns its content"},
    {"Network.setBlockedURLs", "urlPatterns", passes, pattern},
    {"Network.setBlockedURLs", "urlPatterns.urlPattern", passes, pattern},
    {"Network.setBlockedURLs", "urls", passes, pattern},
    {"Network.setCookie", "partitionKey.topLevelSite", passes, cookie},
    {"Network.setCookie", "path", passes, cookie},
    {"Network.setCookie", "url", passes, cookie},
    {"Network.setCookies", "cookies.partitionKey.topLevelSite", passes, cookie},
    {"Network.setCookies", "cookies.path", passes, cookie},
    {"Network.setCookies", "cookies.url", passes, cookie},
    {"PWA.getOsAppState", "manifestId", passes, "reads an installed app's state"},
    {"PWA.install", "", refused,
     "installs an application on the Mac (in its Applications folder, known to the system's launch services)"},
    {"PWA.launch", "url", webUrl, "the installed app opens the URL"},
    {"PWA.launchFilesInApp", "files", insideFolder, "an installed app opens the files"},
    {"Page.addCompilationCache", "url", passes, "a key for cached data"},
    {"Page.deleteCookie", "url", passes, cookie},
    {"Page.enable", "enableFileChooserOpenedEvent", passes,
     "reports file choosers; files reach them only through DOM.setFileInputFiles"},
    {"Page.getResourceContent", "url", passes, loaded},
    {"Page.navigate", "referrer", passes, "sent as a header; nothing is loaded from it"},
    {"Page.navigate", "url", webUrl, "the page loads the URL"},
    {"Page.printToPDF", "headerTemplate", passes, "markup of the PDF's header, returned to the client"},
    {"Page.produceCompilationCache", "scripts.url", passes, "scripts the page loads anyway"},
    {"Page.searchInResource", "url", passes, loaded},
    {"Page.setDownloadBehavior", "downloadPath", downloadFolder,
     "downloads land in the assistant's folder only: another folder is replaced by it"},
    {"Runtime.compileScript", "sourceURL", passes, "the script's name in the debugger"},
    {"ServiceWorker.deliverPushMessage", "origin", passes, worker},
    {"ServiceWorker.dispatchPeriodicSyncEvent", "origin", passes, worker},
    {"ServiceWorker.dispatchSyncEvent", "origin", passes, worker},
    {"ServiceWorker.skipWaiting", "scopeURL", passes, worker},
    {"ServiceWorker.startWorker", "scopeURL", passes, worker},
    {"ServiceWorker.unregister", "scopeURL", passes, worker},
    {"ServiceWorker.updateRegistration", "scopeURL", passes, worker},
    {"Storage.clearDataForOrigin", "origin", passes, origin},
    {"Storage.clearPrivateVerificationTokens", "issuerOrigin", passes, origin},
    {"Storage.clearTrustTokens", "issuerOrigin", passes, origin},
    {"Storage.getUsageAndQuota", "origin", passes, origin},
    {"Storage.overrideQuotaForOrigin", "origin", passes, origin},
    {"Storage.setCookies", "cookies.partitionKey.topLevelSite", passes, cookie},
    {"Storage.setCookies", "cookies.path", passes, cookie},
    {"Storage.setCookies", "cookies.url", passes, cookie},
    {"Storage.trackCacheStorageForOrigin", "origin", passes, origin},
    {"Storage.trackIndexedDBForOrigin", "origin", passes, origin},
    {"Storage.untrackCacheStorageForOrigin", "origin", passes, origin},
    {"Storage.untrackIndexedDBForOrigin", "origin", passes, origin},
    {"Target.attachToTarget", "targetId", notBrowsersOwn,
     "a page of the browser's own (settings, downloads, history, print preview, DevTools, an extension, the "
     "browser's menus) has powers past the web"},
    {"Target.createBrowserContext", "originsWithUniversalNetworkAccess", webUrl,
     "origins let read across sites: web origins only"},
    {"Target.createTarget", "url", webUrl, "the new tab loads the URL"},
    {"Target.exposeDevToolsProtocol", "", refused,
     "gives a page's script the browser's whole protocol, past this guard"},
    {"Target.getDevToolsTarget", "", refused, devtools},
    {"Target.openDevTools", "", refused, devtools},
    {"Target.sendMessageToTarget", "message", nestedCommand, "a command for another target, judged like any other"},
    {"Target.sendMessageToTarget", "sessionId", webSession,
     "the session the command goes to: one the browser opened for a page of the web"},
    {"Target.sendMessageToTarget", "targetId", webSession,
     "the attached target the command goes to: one the browser reported as a page of the web"},
    {"Target.setRemoteLocations", "locations", passes,
     "other DevTools endpoints whose targets the browser lists, over the network"},
    {"Target.setRemoteLocations", "locations.port", passes,
     "other DevTools endpoints whose targets the browser lists, over the network"},
    {"Tethering.bind", "", refused, "binds a port on the Mac for the assistant's side"},
    {"Tethering.unbind", "port", passes, "only undoes a binding"},
});

// Being constexpr lets the static_assert below run it during the build, so a misplaced row stops
// compilation instead of making the binary search in rulesFor miss rules at run time.
constexpr bool sorted() {
  // Starts at 1 because each row is compared with the one before it; a table of one row would pass
  // without a comparison.
  for (std::size_t i = 1; i < table.size(); ++i) {
    const auto& a = table[i - 1];
    const auto& b = table[i];
    // Methods may repeat but a method and parameter pair may not, hence >= for the parameter. The
    // order is by bytes: "DOM.setFileInputFiles" precedes "DOMDebugger.setXHRBreakpoint" since '.'
    // is below 'D', and "DOMStorage.clear" precedes "Debugger.setBreakpointByUrl" since 'O' is
    // below 'e'. Under Network.setBlockedURLs, "urlPatterns.urlPattern" comes before "urls"
    // because 'P' is below 's'.
    if (a.method > b.method || (a.method == b.method && a.param >= b.param)) return false;
  }
  return true;
}
static_assert(sorted(), "the rules are kept in order of method and parameter");

// What a grant may give: permissions whose effect stays inside the browser
// window. Everything else (camera, microphone, screen and window capture,
// clipboard, location, sensors, MIDI, NFC, smart cards, serial and HID
// devices, local network and loopback access, local fonts, idle detection,
// app installation, printing, ...) and any permission a newer browser adds
// stays the user's to give in the browser's own prompt.
constexpr auto harmlessTypes = std::to_array<std::string_view>({
    "automaticFullscreen", "backgroundFetch", "backgroundSync", "durableStorage", "keyboardLock", "notifications",
    "paymentHandler", "periodicBackgroundSync", "pointerLock", "storageAccess", "topLevelStorageAccess",
    "wakeLockScreen",
});
// The same idea in the spelling Browser.setPermission uses in its descriptor. The two lists are
// not letter-for-letter variants: durableStorage above is persistent-storage here. Matching is
// exact and case-sensitive, so a permission meant for both commands has to be entered in each list
// under its own spelling.
constexpr auto harmlessNames = std::to_array<std::string_view>({
    "background-fetch", "background-sync", "fullscreen", "keyboard-lock", "notifications", "payment-handler",
    "periodic-background-sync", "persistent-storage", "pointer-lock", "push", "screen-wake-lock", "storage-access",
    "top-level-storage-access",
});

}  // namespace

// Gives the whole table, including rows of methods for which rulesFor returns nothing.
std::span<const Rule> commandRules() { return table; }

// Rows come back in table order, so the first broken one words the refusal.
// Target.sendMessageToTarget yields message, sessionId and targetId; the judge itself holds
// message back to the end, because reading the carried command reuses the parser.
std::span<const Rule> rulesFor(std::string_view method) {
  // equal_range needs the table ordered by method, which sorted() ensures. An unknown or empty
  // method gives an empty range.
  const auto [first, last] = std::equal_range(table.begin(), table.end(), method, [](const auto& a, const auto& b) {
    // equal_range calls the comparison both ways round, row against name and name against row. The
    // type test picks the right form for each, and if constexpr keeps the other, which would not
    // compile, out of that instance.
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Rule>)
      return a.method < b;
    else
      return a < b.method;
  });
  // The ones that pass are there for review only; they judge nothing.
  std::span<const Rule> found(first, last);
  // Network.setCookie has only passing rows and yields an empty span, so the judge stops before
  // reading params. Page.navigate keeps both its rows, because url must be a web address; breaks
  // then skips the passing referrer.
  return std::all_of(found.begin(), found.end(), [](const Rule& r) { return r.check == passes; })
             ? std::span<const Rule>()
             : found;
}

// Checked against each entry of the list in Browser.grantPermissions: one name outside it refuses
// the whole command, so "notifications" together with "geolocation" grants neither.
std::span<const std::string_view> harmlessPermissionTypes() { return harmlessTypes; }
// Consulted by descriptorGrant for Browser.setPermission when the setting is "granted" or cannot
// be read as a string; another setting, such as "denied", passes before the name is looked at.
std::span<const std::string_view> harmlessPermissionNames() { return harmlessNames; }

}  // namespace tvx::guard
