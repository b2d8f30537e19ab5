#include "app/messagebridge.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/messages.h"

namespace tvx::app {

void bindMessageQueueToQt() {
    tvx::platform::setMainThread();
    tvx::platform::setWakeUpHook([] {
        // Thread-safe: a queued call is an event posted to the main thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { tvx::platform::processMessages(); },
            Qt::QueuedConnection);
    });
    tvx::platform::processMessages();  // whatever was queued before the bind
}

void unbindMessageQueueFromQt() {
    tvx::platform::setWakeUpHook(nullptr);
}

}  // namespace tvx::app
