// The device record (device.json: token, relay, name), the pairing request that
// creates it, and the computer's name sent with it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tvx {

struct AgentProcess;
struct Settings;

struct Config {
  std::string Token;  // device credential; a record without one is invalid
  std::string Relay;  // relay base URL as the service returned it (may be empty)
  std::string Name;   // the computer's name at pairing time
};

// Reads device.json. A missing or unreadable file gives the file-system error;
// bad JSON or an empty token gives "повреждены настройки"; a relay address that
// would send the token in the clear gives checkRelay's error.
Result<Config> loadCfg(const Settings& settings);

// device.json's text as a record: "повреждены настройки" unless it is a JSON
// object whose token is a non-empty string. Keys match without regard to case.
Result<Config> decodeCfg(std::string_view text);

// The relay address must keep the bearer token off the network in the clear:
// wss anywhere, ws only to this computer's loopback address (development and
// tests), judged on the address as the dialer parses it (parseWsUrl). An
// address the dialer would not dial gives the parser's error. An empty address
// is accepted (the record may lack one).
Result<> checkRelay(const std::string& relay);

// Writes device.json (0600, in a 0700 support folder) through a temporary file,
// so an interrupted write never leaves a damaged record.
Result<> saveCfg(const Settings& settings, const Config& cfg);

// device.json's exact text: members token, relay, name, two-space indent, no
// final line break.
std::string encodeCfg(const Config& cfg);

// scutil's ComputerName, else the host name, else "". Never fails.
std::string computerName();

// What a pairing reply says: the first JSON value of the body, if it is an
// object; its string members token, relay and error (keys in any letter case;
// a member of another type counts as absent). Whatever follows the first value
// is ignored.
struct PairReply {
  std::string token, relay, error;
};
PairReply parsePairReply(std::string_view body);

// Exchanges a pairing code (sent as given) for a device record and stores it.
// Blocks for up to the process's timings.pairTimeout.
Result<> pair(const AgentProcess& process, const std::string& code);

}  // namespace tvx
