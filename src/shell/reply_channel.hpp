// The way back from native code to the page: the answer to one bridge
// message and the sink of a command's events. Both may be used from any
// thread; they hop to the main thread, in order and at the same priority (a
// run's last progress event reaches the page before its answer), and are
// dropped once the window has gone, since the page that asked went with it.
#pragma once

#include "shell/gtk_handles.hpp"

#include "platform/invocation.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qm::shell {

class ShellWindow;
// A weak handle on the window, for callbacks that may outlive it.
using WindowHandle = std::weak_ptr<ShellWindow*>;

// The text property `name` of a bridge message object; nothing when it is
// missing or not a text.
std::optional<std::string> string_property(JSCValue* object, const char* name);

// The reply to the bridge message `value`, answered through `reply`. An
// answer that succeeds first makes the paths it hands the page readable
// (see reply_grants.hpp), then reaches the page as the reply envelope.
platform::Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value, WindowHandle window);

// Where a command's events go: to the window's page.
platform::EventSink make_event_sink(WindowHandle window);

} // namespace qm::shell
