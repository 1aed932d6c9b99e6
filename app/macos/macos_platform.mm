// AppKit behind the platform interface, one call for each operation and no logic
// of its own: NSStatusBar, NSMenu, NSAlert, NSWorkspace, NSTask, NSPipe,
// NSFileHandle, NSUserDefaults, NSRunningApplication, NSTimer, NSBundle,
// NSPropertyListSerialization, UNUserNotificationCenter, SMAppService and the
// main dispatch queue. Compiled with ARC.
#import <AppKit/AppKit.h>
#import <ServiceManagement/ServiceManagement.h>
#import <UserNotifications/UserNotifications.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/macos/macos_platform.h"
#include "app/platform/fd_line_reader.hpp"
#include "app/platform/relauncher.hpp"
#include "common/sys/spawn.hpp"

using namespace tvx;
using namespace tvx::app;

namespace {

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }

std::string str(NSString* s) { return s != nil ? std::string(s.UTF8String ?: "") : std::string(); }

// The system's own description of an error, as the user would read it.
std::string describe(NSError* error) { return error != nil ? str(error.localizedDescription) : "unknown error"; }

}  // namespace

// The Objective-C side of a menu item's target: one selector per action, each
// handing the choice to the C++ target, which it holds weakly like AppKit does.
@interface TVXActionBridge : NSObject
- (instancetype)initWithTarget:(std::weak_ptr<ActionTarget>)target;
- (void)togglePause;
- (void)openScreen;
- (void)openCabinet;
- (void)openLog;
- (void)openFolder;
- (void)pairDialog;
- (void)toggleLogin;
- (void)openLoginItems;
- (void)quitApp;
@end

@implementation TVXActionBridge {
  std::weak_ptr<ActionTarget> _target;
}
- (instancetype)initWithTarget:(std::weak_ptr<ActionTarget>)target {
  if ((self = [super init])) _target = std::move(target);
  return self;
}
- (void)perform:(Action)action {
  if (auto target = _target.lock()) target->perform(action);
}
- (void)togglePause { [self perform:Action::togglePause]; }
- (void)openScreen { [self perform:Action::openScreen]; }
- (void)openCabinet { [self perform:Action::openCabinet]; }
- (void)openLog { [self perform:Action::openLog]; }
- (void)openFolder { [self perform:Action::openFolder]; }
- (void)pairDialog { [self perform:Action::pairDialog]; }
- (void)toggleLogin { [self perform:Action::toggleLogin]; }
- (void)openLoginItems { [self perform:Action::openLoginItems]; }
- (void)quitApp { [self perform:Action::quitApp]; }
@end

// The Objective-C side of a menu's observer: the menu's delegate, telling
// the C++ observer, held weakly, when the menu opens and closes.
@interface TVXMenuObserverBridge : NSObject <NSMenuDelegate>
- (instancetype)initWithObserver:(std::weak_ptr<MenuObserver>)observer;
@end

@implementation TVXMenuObserverBridge {
  std::weak_ptr<MenuObserver> _observer;
}
- (instancetype)initWithObserver:(std::weak_ptr<MenuObserver>)observer {
  if ((self = [super init])) _observer = std::move(observer);
  return self;
}
- (void)menuWillOpen:(NSMenu*)menu {
  (void)menu;
  if (auto observer = _observer.lock()) observer->menuWillOpen();
}
- (void)menuDidClose:(NSMenu*)menu {
  (void)menu;
  if (auto observer = _observer.lock()) observer->menuDidClose();
}
// AppKit's protocol makes these optional, the compile check's GNUstep does not;
// both answer what AppKit does without them.
- (void)menu:(NSMenu*)menu willHighlightItem:(NSMenuItem*)item {
  (void)menu;
  (void)item;
}
- (NSRect)confinementRectForMenu:(NSMenu*)menu onScreen:(NSScreen*)screen {
  (void)menu;
  (void)screen;
  return NSZeroRect;  // the screen's usual bounds
}
@end

// The application delegate: tells the C++ delegate that launching has finished.
@interface TVXAppDelegate : NSObject <NSApplicationDelegate>
- (instancetype)initWithDelegate:(ApplicationDelegate*)delegate;
@end

@implementation TVXAppDelegate {
  ApplicationDelegate* _delegate;  // borrowed; lives as long as the process
}
- (instancetype)initWithDelegate:(ApplicationDelegate*)delegate {
  if ((self = [super init])) _delegate = delegate;
  return self;
}
- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  _delegate->applicationDidFinishLaunching();
}
@end

// The notification centre's delegate: this application's notifications show as
// banners even while it is in front, and clicking one brings up nothing else.
@interface TVXNotificationDelegate : NSObject <UNUserNotificationCenterDelegate>
@end

@implementation TVXNotificationDelegate
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  (void)center;
  (void)notification;
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  (void)center;
  (void)response;
  completionHandler();
}
@end

namespace tvx::app::macos {
namespace {

class MacMenuItem final : public MenuItem {
 public:
  explicit MacMenuItem(NSMenuItem* item) : item_(item) {}
  void setTitle(const std::string& title) override { item_.title = ns(title); }
  void setEnabled(bool enabled) override { item_.enabled = enabled; }
  void setChecked(bool checked) override { item_.state = checked ? NSControlStateValueOn : NSControlStateValueOff; }
  void setHidden(bool hidden) override { item_.hidden = hidden; }
  void setTarget(std::weak_ptr<ActionTarget> target) override {
    // NSMenuItem does not retain its target: the bridge lives here.
    bridge_ = [[TVXActionBridge alloc] initWithTarget:std::move(target)];
    item_.target = bridge_;
  }
  NSMenuItem* item() const { return item_; }

 private:
  NSMenuItem* item_;
  TVXActionBridge* bridge_ = nil;
};

class MacMenu final : public Menu {
 public:
  MacMenu() : menu_([[NSMenu alloc] init]) {}
  void setAutoenablesItems(bool on) override { menu_.autoenablesItems = on; }
  void setObserver(std::weak_ptr<MenuObserver> observer) override {
    // NSMenu holds its delegate weakly: the bridge lives here.
    observer_ = [[TVXMenuObserverBridge alloc] initWithObserver:std::move(observer)];
    menu_.delegate = observer_;
  }
  void addItem(std::shared_ptr<MenuItem> item) override {
    auto* mac = static_cast<MacMenuItem*>(item.get());
    [menu_ addItem:mac->item()];
    items_.push_back(std::move(item));  // keeps each item's target bridge alive
  }
  void addSeparator() override { [menu_ addItem:[NSMenuItem separatorItem]]; }
  NSMenu* menu() const { return menu_; }

 private:
  NSMenu* menu_;
  TVXMenuObserverBridge* observer_ = nil;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

class MacImage final : public Image {
 public:
  explicit MacImage(NSImage* image) : image_(image) {}
  // "template" is a C++ keyword: Objective-C++ has only the setter's own name.
  void setTemplate(bool isTemplate) override { [image_ setTemplate:isTemplate]; }
  NSImage* image() const { return image_; }

 private:
  NSImage* image_;
};

class MacStatusButton final : public StatusButton {
 public:
  void attach(NSStatusBarButton* button) { button_ = button; }
  bool attached() const { return button_ != nil; }
  void setImage(std::shared_ptr<Image> image) override {
    button_.image = static_cast<MacImage*>(image.get())->image();
  }
  void setTitle(const std::string& title) override { button_.title = ns(title); }
  void setToolTip(const std::string& tip) override { button_.toolTip = ns(tip); }

 private:
  NSStatusBarButton* button_ = nil;
};

class MacStatusItem final : public StatusItem {
 public:
  MacStatusItem() : item_([[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength]) {}
  ~MacStatusItem() override { [[NSStatusBar systemStatusBar] removeStatusItem:item_]; }
  StatusButton* button() override {
    button_.attach(item_.button);
    return button_.attached() ? &button_ : nullptr;
  }
  void setMenu(std::shared_ptr<Menu> menu) override {
    menu_ = std::move(menu);
    item_.menu = static_cast<MacMenu*>(menu_.get())->menu();
  }

 private:
  NSStatusItem* item_;
  MacStatusButton button_;
  std::shared_ptr<Menu> menu_;
};

class MacPipe final : public Pipe {
 public:
  explicit MacPipe(NSPipe* pipe) : pipe_(pipe) {}
  Result<> write(std::string_view bytes) override {
    NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
    NSError* error = nil;
    // The error-returning form: a dead reader is an error here, not an exception.
    if (![pipe_.fileHandleForWriting writeData:data error:&error]) return fail(describe(error));
    return {};
  }
  std::string readToEnd() override {
    NSError* error = nil;
    NSData* data = [pipe_.fileHandleForReading readDataToEndOfFileAndReturnError:&error];
    if (data == nil) return {};
    return std::string(static_cast<const char*>(data.bytes), data.length);
  }
  NSPipe* pipe() const { return pipe_; }
  int readDescriptor() const { return pipe_.fileHandleForReading.fileDescriptor; }

 private:
  NSPipe* pipe_;
};

class MacFile final : public FileHandle {
 public:
  explicit MacFile(NSFileHandle* handle) : handle_(handle) {}
  NSFileHandle* handle() const { return handle_; }

 private:
  NSFileHandle* handle_;
};

class MacProcess final : public ChildProcess {
 public:
  explicit MacProcess(NSTask* task) : task_(task) {}
  bool isRunning() override { return task_.running; }
  pid_t processIdentifier() override { return task_.processIdentifier; }
  void terminate() override { [task_ terminate]; }
  // Turns the main run loop in its default mode until the task has ended.
  void waitUntilExit() override { [task_ waitUntilExit]; }
  int terminationStatus() override { return task_.terminationStatus; }

 private:
  NSTask* task_;
};

class MacTimer final : public Timer {
 public:
  explicit MacTimer(NSTimer* timer) : timer_(timer) {}
  ~MacTimer() override { [timer_ invalidate]; }

 private:
  NSTimer* timer_;
};

class MacPlatform final : public Platform {
 public:
  std::vector<pid_t> runningApplications(std::string_view bundleID) override {
    std::vector<pid_t> pids;
    for (NSRunningApplication* app in
         [NSRunningApplication runningApplicationsWithBundleIdentifier:ns(std::string(bundleID))])
      pids.push_back(app.processIdentifier);
    return pids;
  }

  void setAccessoryActivationPolicy() override {
    [[NSApplication sharedApplication] setActivationPolicy:NSApplicationActivationPolicyAccessory];
  }

  int run(ApplicationDelegate& delegate) override {
    // NSApplication holds its delegate weakly.
    appDelegate_ = [[TVXAppDelegate alloc] initWithDelegate:&delegate];
    NSApplication.sharedApplication.delegate = appDelegate_;
    [NSApp run];
    return 0;
  }

  void terminate() override { [NSApp terminate:nil]; }

  void activateIgnoringOtherApps() override {
    // From macOS 14 activation is cooperative and may be refused, to [NSApp
    // activate] as to the older request, which still counts where the system
    // honours it. runAlert does not rely on either: its window takes the
    // keyboard whether or not the application became active.
    if (@available(macOS 14.0, *)) [NSApp activate];
    [NSApp activateIgnoringOtherApps:YES];
  }

  std::optional<std::filesystem::path> mainExecutable() override {
    NSString* path = [NSBundle mainBundle].executablePath;
    if (path == nil) return std::nullopt;
    return std::filesystem::path(str(path));
  }

  std::unique_ptr<StatusItem> newStatusItem() override { return std::make_unique<MacStatusItem>(); }

  std::shared_ptr<Menu> newMenu() override { return std::make_shared<MacMenu>(); }

  std::shared_ptr<MenuItem> newMenuItem(const std::string& title, std::optional<Action> action,
                                        const std::string& keyEquivalent) override {
    SEL selector = action ? NSSelectorFromString(ns(std::string(actionName(*action)))) : NULL;
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:ns(title) action:selector keyEquivalent:ns(keyEquivalent)];
    return std::make_shared<MacMenuItem>(item);
  }

  std::shared_ptr<Image> systemSymbol(const std::string& name, const std::string& description) override {
    NSImage* image = [NSImage imageWithSystemSymbolName:ns(name) accessibilityDescription:ns(description)];
    if (image == nil) return nullptr;
    return std::make_shared<MacImage>(image);
  }

  AlertResponse runAlert(const AlertSpec& spec) override {
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = ns(spec.messageText);
    alert.informativeText = ns(spec.informativeText);
    for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
      NSButton* button = [alert addButtonWithTitle:ns(spec.buttons[i])];
      // AppKit gives Escape only to a button titled "Cancel" in English.
      if (spec.cancelButton == static_cast<int>(i)) button.keyEquivalent = @"\033";
    }
    NSTextField* field = nil;
    if (spec.textField) {
      field = [[NSTextField alloc] initWithFrame:NSMakeRect(0, 0, spec.textField->width, spec.textField->height)];
      field.placeholderString = ns(spec.textField->placeholder);
      alert.accessoryView = field;
    }
    [alert layout];  // makes the window, with the accessory view in place
    NSWindow* window = alert.window;
    // In front of every other application's windows, and able to take the
    // keyboard without the application being active: an accessory application
    // may be refused activation (macOS 14 and later), and then an ordinary
    // alert would open behind the front window without the focus.
    window.level = NSModalPanelWindowLevel;
    if ([window isKindOfClass:[NSPanel class]]) window.styleMask |= NSWindowStyleMaskNonactivatingPanel;
    if (field != nil) {
      window.initialFirstResponder = field;
      // Again once the modal loop runs: an alert opened from the main queue
      // loses its initial first responder on some systems.
      [window performSelector:@selector(makeFirstResponder:)
                   withObject:field
                   afterDelay:0
                      inModes:@[ NSModalPanelRunLoopMode ]];
    }
    const NSModalResponse response = [alert runModal];
    AlertResponse answer;
    const NSInteger index = response - NSAlertFirstButtonReturn;
    const NSInteger count = spec.buttons.empty() ? 1 : static_cast<NSInteger>(spec.buttons.size());
    answer.button = index >= 0 && index < count ? static_cast<int>(index) : -1;
    if (field != nil) answer.text = str(field.stringValue);
    return answer;
  }

  void openURL(const std::string& url) override {
    NSURL* target = [NSURL URLWithString:ns(url)];
    if (target != nil) [[NSWorkspace sharedWorkspace] openURL:target];
  }

  void showFolder(const std::filesystem::path& folder) override {
    // A Finder window rooted at the folder, whatever its name.
    [[NSWorkspace sharedWorkspace] selectFile:nil inFileViewerRootedAtPath:ns(folder.string())];
  }

  void openFile(const std::filesystem::path& file) override {
    [[NSWorkspace sharedWorkspace] openURL:[NSURL fileURLWithPath:ns(file.string())]];
  }

  Result<std::shared_ptr<Pipe>> newPipe() override {
    NSPipe* pipe = [NSPipe pipe];
    if (pipe == nil) return fail("no pipe could be made");
    return std::shared_ptr<Pipe>(std::make_shared<MacPipe>(pipe));
  }

  std::shared_ptr<FileHandle> openForAppending(const std::filesystem::path& file) override {
    // NSFileHandle has no append mode of its own; the descriptor carries it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<MacFile>([[NSFileHandle alloc] initWithFileDescriptor:fd closeOnDealloc:YES]);
  }

  Result<std::shared_ptr<ChildProcess>> launch(ProcessSpec spec) override {
    NSTask* task = [[NSTask alloc] init];
    task.executableURL = [NSURL fileURLWithPath:ns(spec.executable.string())];
    NSMutableArray<NSString*>* arguments = [NSMutableArray array];
    for (const auto& a : spec.arguments) [arguments addObject:ns(a)];
    task.arguments = arguments;
    if (spec.environment) {
      NSMutableDictionary<NSString*, NSString*>* environment = [NSMutableDictionary dictionary];
      for (const auto& entry : *spec.environment) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) environment[ns(entry.substr(0, eq))] = ns(entry.substr(eq + 1));
      }
      task.environment = environment;
    }
    if (spec.standardInput) task.standardInput = static_cast<MacPipe*>(spec.standardInput.get())->pipe();
    // Given as NSPipe objects, so that the launch closes this process's copy of
    // the child's end.
    const auto stream = [](const ChildOutput& output) -> id {
      if (const auto* pipe = std::get_if<std::shared_ptr<Pipe>>(&output))
        return static_cast<MacPipe*>(pipe->get())->pipe();
      if (const auto* file = std::get_if<std::shared_ptr<FileHandle>>(&output))
        return static_cast<MacFile*>(file->get())->handle();
      return nil;  // inherited
    };
    if (id output = stream(spec.output)) task.standardOutput = output;
    if (id error = stream(spec.errorOutput ? *spec.errorOutput : spec.output)) task.standardError = error;
    if (spec.onTermination) {
      auto onEnd = std::make_shared<std::function<void()>>(std::move(spec.onTermination));
      task.terminationHandler = ^(NSTask*) {
        (*onEnd)();
      };
    }
    NSError* error = nil;
    if (![task launchAndReturnError:&error]) return fail(describe(error));
    return std::shared_ptr<ChildProcess>(std::make_shared<MacProcess>(task));
  }

  std::unique_ptr<LineReader> readLines(std::shared_ptr<Pipe> pipe,
                                        std::function<void(const std::string&)> onLine) override {
    const int fd = static_cast<MacPipe*>(pipe.get())->readDescriptor();
    return readLinesFrom(std::move(pipe), fd, [this](std::function<void()> work) { post(std::move(work)); },
                         std::move(onLine));
  }

  void showNotification(const std::string& title, const std::string& text,
                        std::function<void(bool)> shown) override {
    // The centre answers on a queue of its own; the answer goes to the main thread.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(shown));
    const auto reply = [this, answer](bool ok) { post([answer, ok] { (*answer)(ok); }); };
    // The notification centre serves bundled applications only.
    if ([NSBundle mainBundle].bundleIdentifier == nil) {
      reply(false);
      return;
    }
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    if (notificationDelegate_ == nil) {
      notificationDelegate_ = [[TVXNotificationDelegate alloc] init];
      center.delegate = notificationDelegate_;  // held weakly by the centre
    }
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = ns(title);
    content.body = ns(text);
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:[NSUUID UUID].UUIDString
                                                                          content:content
                                                                          trigger:nil];
    [center getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
      switch (settings.authorizationStatus) {
        case UNAuthorizationStatusNotDetermined:
          // Asked once, now; this notice does not wait for an answer that may
          // never come. The system refuses an ad-hoc signed application here
          // ("Notifications are not allowed for this application").
          [center requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                                completionHandler:^(BOOL granted, NSError* _Nullable error) {
                                  (void)granted;
                                  (void)error;
                                }];
          reply(false);
          break;
        case UNAuthorizationStatusDenied:
          reply(false);
          break;
        default:  // authorized, or provisionally (quietly, into Notification Centre)
          [center addNotificationRequest:request
                   withCompletionHandler:^(NSError* _Nullable error) {
                     reply(error == nil);
                   }];
          break;
      }
    }];
  }

  bool relaunch() override {
    NSString* bundle = [NSBundle mainBundle].bundlePath;
    if (bundle == nil) return false;
    // Opened once this process is gone, by a shell in a session of its own,
    // so that launchd ending this job's process group does not end it too.
    SpawnOptions options;
    options.newSession = true;
    auto relauncher = startRelauncher(::getpid(), {"/usr/bin/open", str(bundle)}, options);
    if (!relauncher) return false;
    // Does not return when the application terminates.
    [NSApp terminate:nil];
    // Refused (a modal window, or a delegate that said no): this copy goes on,
    // and the shell must not open another one whenever it ends later.
    ::kill(*relauncher, SIGKILL);
    reapInBackground(*relauncher);
    return false;
  }

  void post(std::function<void()> work) override {
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    dispatch_async(dispatch_get_main_queue(), ^{
      (*job)();
    });
  }

  void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto job = std::make_shared<std::function<void()>>(std::move(work));
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), dispatch_get_main_queue(), ^{
      (*job)();
    });
  }

  std::unique_ptr<Timer> scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
    auto job = std::make_shared<std::function<void()>>(std::move(tick));
    NSTimer* timer = [NSTimer timerWithTimeInterval:std::chrono::duration<double>(interval).count()
                                            repeats:YES
                                              block:^(NSTimer*) {
                                                (*job)();
                                              }];
    // The common modes, so it goes on firing while the status item's menu is
    // open (event tracking) and while an alert runs (modal panel); the default
    // mode alone would leave an open menu showing old state.
    [[NSRunLoop mainRunLoop] addTimer:timer forMode:NSRunLoopCommonModes];
    return std::make_unique<MacTimer>(timer);
  }

  bool boolForKey(const std::string& key) override {
    return [[NSUserDefaults standardUserDefaults] boolForKey:ns(key)];
  }

  void setBool(const std::string& key, bool value) override {
    [[NSUserDefaults standardUserDefaults] setBool:value forKey:ns(key)];
  }

  bool writePropertyList(const std::filesystem::path& file, const PlistDict& dict) override {
    NSMutableDictionary* plist = [NSMutableDictionary dictionary];
    for (const auto& [key, value] : dict) {
      if (const auto* s = std::get_if<std::string>(&value)) {
        plist[ns(key)] = ns(*s);
      } else if (const auto* b = std::get_if<bool>(&value)) {
        plist[ns(key)] = @(*b);
      } else {
        NSMutableArray* array = [NSMutableArray array];
        for (const auto& s : std::get<std::vector<std::string>>(value)) [array addObject:ns(s)];
        plist[ns(key)] = array;
      }
    }
    NSError* error = nil;
    NSData* data = [NSPropertyListSerialization dataWithPropertyList:plist
                                                              format:NSPropertyListXMLFormat_v1_0
                                                             options:0
                                                               error:&error];
    if (data == nil) return false;
    return [data writeToURL:[NSURL fileURLWithPath:ns(file.string())] options:NSDataWritingAtomic error:&error];
  }

  std::optional<LoginItemStatus> loginItemStatus(const std::filesystem::path& plist) override {
    // macOS 12 keeps no such state: the file alone decides there.
    if (@available(macOS 13.0, *)) {
      switch ([SMAppService statusForLegacyURL:[NSURL fileURLWithPath:ns(plist.string())]]) {
        case SMAppServiceStatusNotRegistered: return LoginItemStatus::notRegistered;
        case SMAppServiceStatusEnabled: return LoginItemStatus::enabled;
        case SMAppServiceStatusRequiresApproval: return LoginItemStatus::requiresApproval;
        case SMAppServiceStatusNotFound: return LoginItemStatus::notFound;
      }
    }
    return std::nullopt;
  }

  void openLoginItemsSettings() override {
    if (@available(macOS 13.0, *)) [SMAppService openSystemSettingsLoginItems];
  }

 private:
  TVXAppDelegate* appDelegate_ = nil;
  TVXNotificationDelegate* notificationDelegate_ = nil;
};

}  // namespace

std::unique_ptr<Platform> makePlatform() { return std::make_unique<MacPlatform>(); }

}  // namespace tvx::app::macos
