// Binds the platform layer's message queue to Qt's event loop: whenever the
// queue goes from empty to non-empty (on any thread) one queued call is
// posted to the application object, and the main thread drains the queue
// when it runs.
#pragma once

namespace tvx::app {

void bindMessageQueueToQt();  // main thread, after the QApplication exists
void unbindMessageQueueFromQt();

}  // namespace tvx::app
