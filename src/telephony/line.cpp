/*
 * Holds what every line shares, the modem line set and the scan for serial devices. LineBase takes
 * messages from any thread into a locked queue and posts one wake-up per message to its target. On
 * the main thread each wake-up pops one message and passes it to the callback, while other target
 * messages go to onMessage. ModemLineSet stores configurations by index and reports each change
 * through OnChanged.
 */
#include "telephony/line.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/device.h"
#include "telephony/modemline.h"

namespace tvx::telephony {

// ---- LineBase ----

LineBase::LineBase() {
    // The handler tells the queue's wake-up apart from the subclass's own messages and always
    // returns 0.
    target_ = platform::createTarget([this](uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == kMsgDeliver)
            deliver();
        else
            onMessage(msg, w, l);
        return 0;
    });
}

LineBase::~LineBase() {
    platform::destroyTarget(target_);
}

void LineBase::postLine(const LineMessage& m) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // The push happens before the wake-up is posted, so the deliver that wake-up starts always
        // finds this message waiting.
        queue_.push_back(m);
    }
    platform::postMessage(target_, kMsgDeliver);
}

void LineBase::reply(int32_t request, int32_t result) {
    postLine({LineMsg::Reply, static_cast<uint32_t>(request), result, 0});
}

void LineBase::callState(uint32_t state, int64_t param2) {
    postLine({LineMsg::CallState, state, param2, 0});
}

int32_t LineBase::nextRequest() {
    const int32_t id = nextRequest_++;
    // Once the counter reaches 0 or below it starts again at 1, keeping ids apart from the
    // negative line errors.
    if (nextRequest_ <= 0) nextRequest_ = 1;
    return id;
}

void LineBase::deliver() {
    // One message per wake-up: each was posted with its own.
    LineMessage m;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (queue_.empty()) return;
        m = queue_.front();
        queue_.pop_front();
    }
    // The callback runs outside the lock, so it may call the line and post again without deadlock.
    if (callback_) callback_(m);
}

// ---- ModemLineSet ----

LineConfig ModemLineSet::config(size_t index) const {
    // An index past the end reads as an empty configuration.
    return index < lines_.size() ? lines_[index] : LineConfig{};
}

void ModemLineSet::setConfig(size_t index, const LineConfig& config) {
    if (index >= lines_.size()) return;
    lines_[index] = config;
    if (OnChanged) OnChanged(lines_);
}

std::unique_ptr<Line> ModemLineSet::create(size_t index) {
    if (index >= lines_.size()) return nullptr;
    return std::make_unique<ModemLine>(lines_[index]);
}

// ---- Present devices ----

std::vector<std::string> presentSerialDevices(const std::string& root) {
    namespace fs = std::filesystem;
    // The port layer's own presence test: a character device, and for a
    // ttyS node a UART behind it. Nothing is opened.
    const auto exists = linuxDeviceOps().exists;
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<std::string> found;
    // The error code turns a missing folder into an empty listing instead of an exception.
    for (const auto& e : fs::directory_iterator(root + "/serial/by-id", ec))
        found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    for (const auto& p : found)
        if (exists(p.c_str())) out.push_back(p);
    for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        found.clear();
        for (const auto& e : fs::directory_iterator(root, ec)) {
            const std::string name = e.path().filename().string();
            // Only the prefix followed by one or more digits is kept: "ttyUSB0" stays, while
            // "ttyUSB" and "ttyS0a" are skipped.
            if (name.rfind(prefix, 0) == 0 && name.size() > std::string(prefix).size() &&
                std::all_of(name.begin() + static_cast<long>(std::string(prefix).size()),
                            name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                found.push_back(e.path().string());
        }
        // ttyUSB2 before ttyUSB10.
        std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
            // Shorter names sort first, so "ttyUSB2" (7 characters) comes before "ttyUSB10" (8).
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        for (const auto& p : found)
            if (exists(p.c_str())) out.push_back(p);
    }
    return out;
}

}  // namespace tvx::telephony
