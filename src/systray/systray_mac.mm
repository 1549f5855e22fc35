// The Foundation side of the macOS tray: one user notification per notice. Everything else
// of the tray (the wait for start, the texts, the logging) is portable, in systray_mac_tray.cpp.
//
// Manual reference counting: the object below lives as long as the tray, and every
// temporary object is released by the autorelease pool of the call that made it.
#import <Foundation/Foundation.h>
#import <Foundation/NSUserNotification.h>

#include <stdexcept>
#include <string>

#include "const/systray_mac_const.h"
#include "log/log.h"
#include "systray/systray_mac.h"

// The user notification classes are deprecated since macOS 11 but still deliver.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace sc = tilvo::systray_const;

namespace {

// A Foundation string of a UTF-8 text; a text that is not valid UTF-8 is read as Latin-1, so
// a notice is never sent with a missing title.
NSString* ns_text(const std::string& text) {
    NSString* s = [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding]
        autorelease];
    if (s == nil) {
        s = [[[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSISOLatin1StringEncoding]
            autorelease];
    }
    return s;
}

NSString* ns_const(const char* text) { return [NSString stringWithUTF8String:text]; }

std::string std_text(NSString* s) {
    const char* utf8 = s == nil ? nullptr : [s UTF8String];
    return utf8 ? std::string(utf8) : std::string();
}

}  // namespace

// The sender object: the delegate of the notification centre. It answers no delegate
// callback, so the system presents each notification in its default way.
@interface MountainLionNotification : NSObject <NSUserNotificationCenterDelegate>
// Schedules one notification for now; nil when done, otherwise what failed.
- (NSString*)notifyWithTitle:(NSString*)title subtitle:(NSString*)subtitle text:(NSString*)text;
@end

@implementation MountainLionNotification

- (NSString*)notifyWithTitle:(NSString*)title subtitle:(NSString*)subtitle text:(NSString*)text {
    Class centre_class = NSClassFromString(ns_const(sc::CLASS_USER_NOTIFICATION_CENTER));
    if (centre_class == Nil) return ns_const(sc::ERR_NO_CENTER_CLASS);
    Class notification_class = NSClassFromString(ns_const(sc::CLASS_USER_NOTIFICATION));
    NSUserNotification* notification = [[[notification_class alloc] init] autorelease];
    if (notification == nil) return ns_const(sc::ERR_NO_NOTIFICATION);
    [notification setTitle:title];
    [notification setSubtitle:subtitle];
    [notification setInformativeText:text];
    [notification setHasActionButton:YES];
    [notification setDeliveryDate:[NSDate date]];

    NSUserNotificationCenter* centre = [(id)centre_class defaultUserNotificationCenter];
    // A program outside an application bundle gets no centre; messages to nil would be lost
    // without a word.
    if (centre == nil) return ns_const(sc::ERR_NO_DEFAULT_CENTER);
    [centre setDelegate:self];
    [centre scheduleNotification:notification];
    return nil;
}

@end

namespace tilvo::systray::mac {

namespace {

class FoundationCentre final : public NotificationCentre {
public:
    FoundationCentre() {
        @autoreleasepool {
            sender_ = [[MountainLionNotification alloc] init];
        }
        if (sender_ == nil) throw std::runtime_error(sc::ERR_NO_SENDER);
    }

    ~FoundationCentre() override {
        @autoreleasepool {
            // The centre does not retain its delegate: it must not keep a released one.
            Class centre_class = NSClassFromString(ns_const(sc::CLASS_USER_NOTIFICATION_CENTER));
            NSUserNotificationCenter* centre =
                centre_class == Nil ? nil : [(id)centre_class defaultUserNotificationCenter];
            if (centre != nil && [centre delegate] == sender_) [centre setDelegate:nil];
            [sender_ release];
        }
    }

    FoundationCentre(const FoundationCentre&) = delete;
    FoundationCentre& operator=(const FoundationCentre&) = delete;

    bool has_notification_class() override {
        @autoreleasepool {
            return NSClassFromString(ns_const(sc::CLASS_USER_NOTIFICATION)) != Nil;
        }
    }

    void deliver(const std::string& title, const std::string& subtitle, const std::string& text) override {
        // The failure is thrown only once the pool is drained: an exception must not leave it.
        std::string failure;
        @autoreleasepool {
            @try {
                failure = std_text([sender_ notifyWithTitle:ns_text(title) subtitle:ns_text(subtitle) text:ns_text(text)]);
            } @catch (NSException* e) {
                failure = log::pct(sc::ERR_FOUNDATION_EXCEPTION, {std_text([e name]), std_text([e reason])});
            } @catch (id) {
                failure = sc::ERR_NOT_FOUNDATION_EXCEPTION;
            }
        }
        if (!failure.empty()) throw std::runtime_error(failure);
    }

private:
    MountainLionNotification* sender_ = nil;
};

}  // namespace

std::unique_ptr<NotificationCentre> make_foundation_centre() { return std::make_unique<FoundationCentre>(); }

}  // namespace tilvo::systray::mac
