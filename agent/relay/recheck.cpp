#include "agent/relay/recheck.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/relay/net.hpp"

namespace tvx::relay {
namespace asio = boost::asio;

struct Recheck::Core {
  explicit Core(std::chrono::milliseconds s) : settle(s), timer(net::context()) {}

  const std::chrono::milliseconds settle;
  std::atomic<std::uint64_t> checks{0};

  // Network thread only.
  asio::steady_timer timer;
  bool settling = false;
  bool closed = false;
  enum class Phase { none, dialing, connected } phase = Phase::none;
  Check check;

  // The run loop's side.
  std::mutex mu;
  std::condition_variable woken;
  bool redial = false;

  void callForRedial() {
    {
      std::lock_guard lock(mu);
      redial = true;
    }
    woken.notify_all();
  }

  void forgetRedial() {
    std::lock_guard lock(mu);
    redial = false;
  }

  // One settled burst. Network thread.
  void fire() {
    ++checks;
    if (phase != Phase::connected) callForRedial();
    if (check) check();
  }
};

Recheck::Recheck(const Timings& timings) : core_(std::make_shared<Core>(timings.networkSettle)) {}

Recheck::~Recheck() {
  asio::post(net::context(), [core = core_] {
    core->closed = true;
    core->check = nullptr;
    core->timer.cancel();
  });
}

void Recheck::changed() {
  asio::post(net::context(), [core = core_] {
    if (core->settling || core->closed) return;
    core->settling = true;
    core->timer.expires_after(core->settle);
    core->timer.async_wait([core](const boost::system::error_code& ec) {
      core->settling = false;
      if (!ec && !core->closed) core->fire();
    });
  });
}

void Recheck::dialing(Check dialCheck) {
  core_->phase = Core::Phase::dialing;
  core_->check = std::move(dialCheck);
}

void Recheck::connected(Check pingCheck) {
  core_->phase = Core::Phase::connected;
  core_->check = std::move(pingCheck);
  core_->forgetRedial();
}

void Recheck::ended() {
  core_->phase = Core::Phase::none;
  core_->check = nullptr;
}

void Recheck::redialAtOnce() { core_->callForRedial(); }

bool Recheck::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(core_->mu);
  const bool cut = core_->woken.wait_for(lock, d, [this] { return core_->redial; });
  core_->redial = false;
  return cut;
}

std::uint64_t Recheck::checks() const { return core_->checks; }

}  // namespace tvx::relay
