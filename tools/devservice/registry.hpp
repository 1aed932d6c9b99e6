// The local service's accounts side: one-time pairing codes, the devices they
// paired and their tokens (kept only as SHA-256 digests), and each device's
// paused flag. Thread-safe; shared by the web API and the relay.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tvx::devservice {

struct Device {
  std::string id;    // short, public: names the device in logs and URLs
  std::string name;  // the computer's name sent at pairing
  bool paused = false;
};

struct Paired {
  std::string token;  // handed out once, never stored in the clear
  Device device;
};

class Registry {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Codes stay valid for codeLife after they are issued.
  explicit Registry(std::chrono::seconds codeLife = std::chrono::minutes(10), Now now = Clock::now);

  // A fresh code: 8 characters from letters and digits that cannot be mistaken
  // for one another. Letter case does not matter when it is redeemed.
  std::string issueCode();

  // Exchanges a code for a new device and its token. Errors carry a Russian
  // reason for the user and the HTTP status to answer with.
  Result<Paired> redeem(std::string_view code, std::string_view name);

  std::optional<Device> deviceByToken(std::string_view token) const;
  std::optional<Device> device(std::string_view id) const;
  std::vector<Device> devices() const;
  bool setPaused(std::string_view id, bool paused);
  bool unpair(std::string_view id);  // the token stops working

 private:
  struct Code {
    Clock::time_point expires;
    bool used = false;
  };
  void prune();  // under mu_

  std::chrono::seconds codeLife_;
  Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Code, std::less<>> codes_;
  std::map<std::string, Device, std::less<>> byDigest_;  // SHA-256 of the token, hex
};

// Russian reasons the pairing API answers with.
inline constexpr std::string_view kWrongCode = "Неверный код подключения. Проверьте код в кабинете.";
inline constexpr std::string_view kUsedCode = "Этот код уже использован. Получите в кабинете новый код.";
inline constexpr std::string_view kExpiredCode = "Срок действия кода истёк. Получите в кабинете новый код.";

// Random bytes as lower-case hex, from the system's cryptographic source.
std::string randomHex(std::size_t bytes);
std::string sha256Hex(std::string_view text);

}  // namespace tvx::devservice
