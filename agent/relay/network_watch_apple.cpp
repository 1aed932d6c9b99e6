// The network watch on macOS: the System Configuration store's network state
// (the primary service's IPv4 and IPv6, each interface's addresses and link)
// and IOKit's system power notifications, both delivered on a serial queue of
// the watch's own. A wake counts when the system says it has powered on;
// the sleep notices are acknowledged at once, as IOKit asks of every client.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOMessage.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <SystemConfiguration/SystemConfiguration.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <string>

#include "agent/relay/network_watch.hpp"

namespace tvx::relay {
namespace {

// The store's keys for the network state a connection depends on, and the
// patterns (regular expressions) for every interface's.
constexpr const char* watchedKeys[] = {"State:/Network/Global/IPv4", "State:/Network/Global/IPv6"};
constexpr const char* watchedPatterns[] = {"State:/Network/Interface/[^/]+/IPv4",
                                           "State:/Network/Interface/[^/]+/IPv6",
                                           "State:/Network/Interface/[^/]+/Link"};

// An array of new strings, owned by the caller (the "Create" rule).
template <std::size_t N>
CFArrayRef stringArray(const char* const (&texts)[N]) {
  CFStringRef strings[N];
  for (std::size_t i = 0; i < N; ++i)
    strings[i] = CFStringCreateWithCString(kCFAllocatorDefault, texts[i], kCFStringEncodingUTF8);
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(strings),
                                   static_cast<CFIndex>(N), &kCFTypeArrayCallBacks);
  for (CFStringRef s : strings)
    if (s != nullptr) CFRelease(s);
  return array;
}

class AppleWatch final : public NetworkWatch {
 public:
  explicit AppleWatch(Recheck& recheck) : recheck_(&recheck) {}

  ~AppleWatch() override {
    if (store_ != nullptr) {
      SCDynamicStoreSetDispatchQueue(store_, nullptr);
      CFRelease(store_);
    }
    if (notifier_ != 0) IODeregisterForSystemPower(&notifier_);
    if (powerPort_ != nullptr) IONotificationPortDestroy(powerPort_);
    if (rootPort_ != 0) IOServiceClose(rootPort_);
    // Whatever was already queued runs before this empty task, and finds no recheck.
    recheck_ = nullptr;
    if (queue_ != nullptr) {
      dispatch_sync_f(queue_, nullptr, [](void*) {});
      dispatch_release(queue_);
    }
  }

  Result<> begin() {
    queue_ = dispatch_queue_create("ai.tavrix.browser.network-watch", nullptr);
    if (queue_ == nullptr) return fail("нет очереди для событий сети");

    SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, "ai.tavrix.browser.agent", kCFStringEncodingUTF8);
    store_ = SCDynamicStoreCreate(kCFAllocatorDefault, name, &AppleWatch::storeChanged, &context);
    if (name != nullptr) CFRelease(name);
    if (store_ == nullptr) return fail(std::string("SCDynamicStoreCreate: ") + SCErrorString(SCError()));
    CFArrayRef keys = stringArray(watchedKeys);
    CFArrayRef patterns = stringArray(watchedPatterns);
    const bool watching = SCDynamicStoreSetNotificationKeys(store_, keys, patterns);
    if (keys != nullptr) CFRelease(keys);
    if (patterns != nullptr) CFRelease(patterns);
    if (!watching || !SCDynamicStoreSetDispatchQueue(store_, queue_))
      return fail(std::string("SCDynamicStore: ") + SCErrorString(SCError()));

    // Wake: without it the network keys may not change at all (the same
    // network before and after sleep), while the relay has long let go.
    rootPort_ = IORegisterForSystemPower(this, &powerPort_, &AppleWatch::powerChanged, &notifier_);
    if (rootPort_ == 0) return fail("IORegisterForSystemPower отказал");
    IONotificationPortSetDispatchQueue(powerPort_, queue_);
    return {};
  }

 private:
  static void storeChanged(SCDynamicStoreRef, CFArrayRef, void* info) { static_cast<AppleWatch*>(info)->seen(); }

  static void powerChanged(void* refcon, io_service_t, uint32_t message, void* argument) {
    auto* self = static_cast<AppleWatch*>(refcon);
    switch (message) {
      case kIOMessageCanSystemSleep:
      case kIOMessageSystemWillSleep:
        // Unanswered, each delays the sleep by 30 seconds.
        IOAllowPowerChange(self->rootPort_, reinterpret_cast<intptr_t>(argument));
        break;
      case kIOMessageSystemHasPoweredOn:
        self->seen();
        break;
      default:
        break;
    }
  }

  // On the watch's queue.
  void seen() {
    if (Recheck* r = recheck_.load()) r->changed();
  }

  std::atomic<Recheck*> recheck_;
  dispatch_queue_t queue_ = nullptr;
  SCDynamicStoreRef store_ = nullptr;
  io_connect_t rootPort_ = 0;
  IONotificationPortRef powerPort_ = nullptr;
  io_object_t notifier_ = 0;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(Recheck& recheck) {
  auto watch = std::make_unique<AppleWatch>(recheck);
  if (auto begun = watch->begin(); !begun) return std::unexpected(begun.error());
  return std::unique_ptr<NetworkWatch>(std::move(watch));
}

}  // namespace tvx::relay
