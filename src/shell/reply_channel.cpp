// The reply channel: answers and events on their way to the page.
#include "shell/reply_channel.hpp"

#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/reply_grants.hpp"
#include "shell/shell_window.hpp"

#include <utility>

namespace qm::shell {
namespace {

// What a reply needs to reach the page later, from any thread: the message's
// reply handle, the script context its value came from, and a weak handle on
// the window. Released on the main thread (see reply_over).
struct ReplyChannel {
    std::string command;
    ScriptMessageReplyPtr reply;
    GObjectRef<JSCContext> context;
    WindowHandle window;
};

void deliver(const ReplyChannel& channel, bool ok, const std::string& text) {
    // The window is gone: the page that asked is gone with it.
    const auto window = channel.window.lock();
    if (!window)
        return;
    // The page reads what it was just handed (a picked file, the finished
    // result) as soon as the answer arrives, so the scope widens first.
    if (ok) {
        for (const auto& path : readable_paths_in_answer(channel.command, text))
            (*window)->grant_read(path);
    }
    const std::string envelope = reply_envelope(ok, text);
    const platform::GBytesPtr bytes(g_bytes_new(envelope.data(), envelope.size()));
    auto value = GObjectRef<JSCValue>::adopt(
        jsc_value_new_string_from_bytes(channel.context.get(), bytes.get()));
    webkit_script_message_reply_return_value(channel.reply.get(), value.get());
}

platform::Reply reply_over(std::shared_ptr<ReplyChannel> channel) {
    return platform::Reply([channel = std::move(channel)](bool ok, std::string text) mutable {
        // The channel moves on with the posted callable (a reply is answered
        // once), so its last reference, and the WebKit and JavaScriptCore
        // objects in it, go on the main thread and never on a worker.
        post_urgent([channel = std::move(channel), ok, text = std::move(text)] {
            deliver(*channel, ok, text);
        });
    });
}

} // namespace

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto property = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!property || !jsc_value_is_string(property.get()))
        return std::nullopt;
    const platform::GBytesPtr bytes(jsc_value_to_string_as_bytes(property.get()));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
}

platform::Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value, WindowHandle window) {
    auto channel = std::make_shared<ReplyChannel>();
    channel->reply.reset(webkit_script_message_reply_ref(reply));
    channel->context = GObjectRef<JSCContext>::retain(jsc_value_get_context(value));
    channel->window = std::move(window);
    if (jsc_value_is_object(value)) {
        if (auto name = string_property(value, "cmd"))
            channel->command = *name;
    }
    return reply_over(std::move(channel));
}

platform::EventSink make_event_sink(WindowHandle window) {
    // Events travel like replies (same priority, in order), so a run's last
    // progress event reaches the page before its answer.
    return [weak = std::move(window)](std::string name, std::string payload_json) {
        post_urgent([weak, name = std::move(name), payload_json = std::move(payload_json)] {
            if (auto alive = weak.lock())
                (*alive)->emit_event_json(name, payload_json);
        });
    };
}

} // namespace qm::shell
