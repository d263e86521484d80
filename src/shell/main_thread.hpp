// Hand-off to the user-interface thread. GTK and WebKit may be touched only
// there; workers post what they have to say and go on.
#pragma once

#include <functional>

namespace qm::shell {

// Runs `callable` once on the thread that runs the default main context (the
// main thread's event loop), at idle priority. The callable is carried by a
// one-shot idle source together with its deleter, so it is freed even if it
// never runs. Any thread.
void post(std::function<void()> callable);

// The same at default priority, ahead of redraws: for replies the page is
// waiting on. Any thread.
void post_urgent(std::function<void()> callable);

} // namespace qm::shell
