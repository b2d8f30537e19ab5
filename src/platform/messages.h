// Message targets: the stand-in for hidden windows and window messages.
//
// A target is a handler registered under a small integer handle. Every target
// belongs to the main thread: its handler only ever runs there, while the main
// thread drains the queue (processMessages, processMessagesUntil, or the Qt
// event loop through the wake-up hook).
//
// Threads: any thread posts and sends. One mutex guards the queue, the target
// table and the timer list; it is never held while a handler runs, so a
// handler may post, send, create or destroy targets and drain the queue
// itself.
#pragma once

#include <cstdint>
#include <functional>

namespace tvx::platform {

using TargetHandle = uint32_t;  // 0 is never a target
using MessageHandler = std::function<intptr_t(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

// Message numbers below this are reserved for the platform layer.
constexpr uint32_t kUserMessageBase = 0x0400;
constexpr uint32_t kMsgTimer = 0x0113;  // wParam = timer id
constexpr uint32_t kMsgQuit = 0x0012;
constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// Marks the calling thread as the main thread. The first thread that
// creates a target or drains the queue becomes the main thread otherwise.
void setMainThread();
bool isMainThread();

TargetHandle createTarget(MessageHandler handler);
// Later messages to the handle are dropped, never run; a message already
// running finishes.
void destroyTarget(TargetHandle target);
bool isTarget(TargetHandle target);

// Queue the message and return at once. False when the target is gone.
bool postMessage(TargetHandle target, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);

// Run the handler on the main thread and return its result: directly when
// called there, else queued with the caller waiting. 0 when the target is
// gone or is destroyed before the message runs.
intptr_t sendMessage(TargetHandle target, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);

// As sendMessage, giving up after timeoutMs. A message not yet started when
// the time runs out is dropped. Returns true and the result when the handler
// ran to completion in time.
bool sendMessageTimeout(TargetHandle target, uint32_t msg, uintptr_t wParam, intptr_t lParam,
                        uint32_t timeoutMs, intptr_t* result = nullptr);

// Runs every message queued now (and those queued by the handlers while it
// runs). Returns the number run. Main thread only.
int processMessages();

// Keeps serving the queue until pred() holds or timeoutMs has passed (kInfinite
// waits for ever). Returns pred()'s last value. Main thread only.
bool processMessagesUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

// As processMessagesUntil, but runs only messages whose senders wait for
// them; posted ones keep their places in the queue. For a handler that waits
// on a thread which may itself be waiting on a send to this one. Main thread
// only.
bool processSentMessagesUntil(const std::function<bool()>& pred, uint32_t timeoutMs);

// True while the calling thread runs the handler of a message that another
// thread sent and is waiting for (the sender is blocked on this thread).
bool inSentMessage();

// Posts kMsgQuit to nobody: sets the quit flag that yielding waits look at.
void postQuitMessage();
bool quitRequested();
void clearQuitForTesting();

// Called (on any thread) whenever the queue goes from empty to non-empty, so
// a foreign event loop can schedule a drain. Only one hook; nullptr removes it.
void setWakeUpHook(std::function<void()> hook);

// Periodic timer messages (kMsgTimer with the id) to a target, as window
// timers give them: at most one pending per timer, re-armed after it runs.
void setTimer(TargetHandle target, uint32_t id, uint32_t intervalMs);
void killTimer(TargetHandle target, uint32_t id);

}  // namespace tvx::platform
