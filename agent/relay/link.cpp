#include "agent/relay/link.hpp"

namespace tvx::relay {

Link::~Link() {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return holds_ == 0; });
}

Link::Hold Link::hold() {
  {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  return Hold(static_cast<void*>(this), [](void* p) {
    auto* link = static_cast<Link*>(p);
    // Notified under the lock: the waiting end cannot finish before it is out.
    std::lock_guard lock(link->mu_);
    if (--link->holds_ == 0) link->released_.notify_all();
  });
}

}  // namespace tvx::relay
