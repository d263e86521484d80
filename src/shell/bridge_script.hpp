// The script bridge's texts: the script injected into the page before its own
// script runs (it defines `window.__SHELL__`), the scripts that deliver
// events, and the reply envelope.
//
// Transport. `invoke` posts {cmd, args} to the script message handler
// `bridge_handler_name`, whose reply (a promise in the page) carries the
// envelope: "R" + result JSON, or "E" + error text; the bridge resolves with
// the parsed result or rejects with the error text itself. `readFileBytes`
// fetches the file from the private scheme (`file_endpoint_path`), which
// streams it without copying it through script values and answers refusals
// with status 403 and the refusal text; the bridge turns the body into a
// Uint8Array. `homePath` is written into the script; `joinPath` is computed in
// the page. Events arrive through `__emit`, a hidden member of the bridge.
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qm::shell {

inline constexpr const char* bridge_handler_name = "quillmereShell";
// Path on the private origin that serves files: "{origin}/fs?path={path}".
inline constexpr std::string_view file_endpoint_path = "/fs";

// JSON text safe to paste into a script: every non-ASCII character escaped,
// invalid UTF-8 replaced by U+FFFD, so neither a quote, a line separator nor
// "</script>" in a value can end the literal early.
std::string script_literal(const nlohmann::json& value);

// The bridge script for a page at `origin` ("quillmere://app") whose user
// has the home folder `home_path`.
std::string bridge_script(std::string_view origin, std::string_view home_path);

// A script delivering event `name` with `payload` to the page's handlers.
std::string event_script(std::string_view name, const nlohmann::json& payload);

// The reply envelope the bridge decodes: "R{json}" or "E{error text}".
std::string reply_envelope(bool ok, std::string_view text);

} // namespace qm::shell
