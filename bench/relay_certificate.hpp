// A certificate for a benchmark's TLS relay: one IP address, made for the run
// with the openssl program (scripts/setup installs it); the agent is told to
// trust it through SSL_CERT_FILE.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/testserver/child_process.hpp"
#include "tools/testserver/relay_server.hpp"

namespace tvx::bench {

// The certificate and key as PEM files in folder; nullopt, with openssl's
// words in error, when it could not make them.
inline std::optional<testserver::RelayServer::Tls> makeRelayCertificate(const std::filesystem::path& folder,
                                                                        const std::string& ip, std::string& error) {
  const std::filesystem::path cert = folder / "relay.pem", key = folder / "relay.key";
  testserver::ChildProcess made({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-days", "1", "-subj", "/CN=" + ip, "-addext", "subjectAltName=IP:" + ip,
                                 "-keyout", key.string(), "-out", cert.string()},
                                {}, folder / "openssl.log");
  if (made.wait(std::chrono::seconds(30)) != 0) {
    error = made.output();
    return std::nullopt;
  }
  return testserver::RelayServer::Tls{cert.string(), key.string()};
}

}  // namespace tvx::bench
