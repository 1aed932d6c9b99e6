// The menu-bar application's platform on macOS: AppKit and Foundation behind the
// interface of app/platform. Built only on Apple systems.
//
// Each operation is one AppKit or Foundation call:
//   runningApplications      +[NSRunningApplication runningApplicationsWithBundleIdentifier:], .processIdentifier
//   setAccessoryActivation.. -[NSApplication setActivationPolicy:NSApplicationActivationPolicyAccessory]
//   run / terminate          NSApp.delegate (an NSApplicationDelegate bridge), -[NSApp run], -[NSApp terminate:nil]
//   activateIgnoringOther..  -[NSApp activate] (from macOS 14), -[NSApp activateIgnoringOtherApps:YES]
//   mainExecutable           -[NSBundle mainBundle].executablePath
//   newStatusItem            -[NSStatusBar statusItemWithLength:NSVariableStatusItemLength], removeStatusItem: at the end
//   StatusItem button/menu   NSStatusItem.button (NSStatusBarButton .image/.title/.toolTip), NSStatusItem.menu
//   newMenu / addItem        [[NSMenu alloc] init], .autoenablesItems, addItem:, +[NSMenuItem separatorItem]
//   newMenuItem              -[NSMenuItem initWithTitle:action:keyEquivalent:] with the action's selector name;
//                            .target (a bridge object answering those selectors), .enabled, .state, .title
//   systemSymbol             +[NSImage imageWithSystemSymbolName:accessibilityDescription:], setTemplate:
//   runAlert                 NSAlert .messageText/.informativeText, addButtonWithTitle: (.keyEquivalent
//                            Escape for the cancel button), .accessoryView (NSTextField, .placeholderString),
//                            layout, window .level/.styleMask (non-activating panel)/.initialFirstResponder,
//                            makeFirstResponder: in the modal run loop mode, runModal
//   openURL / openFile       -[NSWorkspace openURL:] with +[NSURL URLWithString:] / +[NSURL fileURLWithPath:]
//   showFolder               -[NSWorkspace selectFile:nil inFileViewerRootedAtPath:]
//   newPipe / Pipe           +[NSPipe pipe]; -[NSFileHandle writeData:error:], readDataToEndOfFileAndReturnError:
//   openForAppending         open(2) with O_APPEND, -[NSFileHandle initWithFileDescriptor:closeOnDealloc:]
//   launch                   NSTask .executableURL/.arguments/.environment/.standardInput/.standardOutput/
//                            .standardError/.terminationHandler, launchAndReturnError:
//   readLines                read(2) on NSPipe .fileHandleForReading.fileDescriptor, on a thread of its own
//   showNotification         UNUserNotificationCenter .currentNotificationCenter/.delegate,
//                            getNotificationSettingsWithCompletionHandler: (.authorizationStatus),
//                            requestAuthorizationWithOptions:completionHandler:, UNMutableNotificationContent,
//                            +[UNNotificationRequest requestWithIdentifier:content:trigger:],
//                            addNotificationRequest:withCompletionHandler:; the answer by dispatch_async
//   Menu observer            NSMenu .delegate (NSMenuDelegate menuWillOpen:, menuDidClose:)
//   relaunch                 /bin/sh waiting for this pid to be gone, then /usr/bin/open on
//                            -[NSBundle mainBundle].bundlePath (app/platform/relauncher, a session of its own);
//                            -[NSApp terminate:nil], and the shell killed when that returns (refused)
//   ChildProcess             NSTask .running, .processIdentifier, terminate, waitUntilExit, .terminationStatus
//   post / postAfter         dispatch_async / dispatch_after on dispatch_get_main_queue()
//   scheduleRepeating        +[NSTimer scheduledTimerWithTimeInterval:repeats:block:], invalidate at the end
//   boolForKey / setBool     -[NSUserDefaults standardUserDefaults] boolForKey: / setBool:forKey:
//   writePropertyList        +[NSPropertyListSerialization dataWithPropertyList:format:NSPropertyListXMLFormat_v1_0
//                            options:error:], -[NSData writeToURL:options:NSDataWritingAtomic error:]
//   loginItemStatus          +[SMAppService statusForLegacyURL:] (macOS 13 and later; none before)
//   openLoginItemsSettings   +[SMAppService openSystemSettingsLoginItems] (macOS 13 and later)
//   MenuItem hidden          NSMenuItem .hidden
#pragma once

#include <memory>

#include "app/platform/platform.hpp"

namespace tvx::app::macos {

// Main thread only; one per process.
std::unique_ptr<Platform> makePlatform();

}  // namespace tvx::app::macos
