// The bridge's script text. It captures the message channel when it runs (at
// document start, before any page script), so a page script that later
// replaces window.webkit cannot redirect the bridge, and it makes
// window.__SHELL__ a frozen, non-writable property.
#include "shell/bridge_script.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace qm::shell {
namespace {

constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;
  const post = channel.postMessage.bind(channel);
  const home = @HOME@;
  const fileUrl = @FILE_URL@;
  const listeners = new Map();

  const settle = (reply) => {
    if (typeof reply !== 'string' || reply.length === 0)
      throw 'the shell sent no answer';
    if (reply[0] === 'R') return JSON.parse(reply.slice(1));
    throw reply.slice(1);
  };

  const shell = {
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject(error);
      }
      if (text === undefined) text = '{}';
      return post({ cmd: String(cmd), args: text }).then(settle);
    },
    onEvent(name, handler) {
      if (typeof handler !== 'function')
        return Promise.reject(new TypeError('handler is not a function'));
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (event) => handler(event);
      listeners.get(key).add(entry);
      const unlisten = () => { listeners.get(key).delete(entry); };
      return Promise.resolve(unlisten);
    },
    readFileBytes(path) {
      let url;
      try {
        url = fileUrl + encodeURIComponent(String(path));
      } catch (error) {
        return Promise.reject(error);
      }
      return fetch(url, { cache: 'no-store' }).then(async (response) => {
        if (!response.ok) throw await response.text();
        return new Uint8Array(await response.arrayBuffer());
      });
    },
    homePath() {
      return Promise.resolve(home);
    },
    joinPath(dir, name) {
      if (typeof dir !== 'string' || typeof name !== 'string')
        return Promise.reject('joinPath needs a folder text and a name text');
      if (name.startsWith('/') || dir === '') return Promise.resolve(name);
      const base = dir.length > 1 ? dir.replace(/\/+$/, '') : dir;
      return Promise.resolve(base === '/' || base === '' ? '/' + name : base + '/' + name);
    },
  };
  Object.defineProperty(shell, '__emit', {
    value: (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler({ event: name, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.freeze(shell);
  Object.defineProperty(window, '__SHELL__', {
    value: shell, writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// Fills "@NAME@" markers in one pass over the template, so text inserted for
// one marker is never searched for the next.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto open = text.find('@', at);
        if (open == std::string_view::npos)
            break;
        const auto close = text.find('@', open + 1);
        if (close == std::string_view::npos)
            break;
        const auto name = text.substr(open + 1, close - open - 1);
        const auto* value = std::find_if(values.begin(), values.end(),
                                         [&](const auto& entry) { return entry.first == name; });
        if (value == values.end()) {
            out += text.substr(at, close - at);
            at = close;
            continue;
        }
        out += text.substr(at, open - at);
        out += value->second;
        at = close + 1;
    }
    out += text.substr(at);
    return out;
}

} // namespace

std::string script_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view origin, std::string_view home_path) {
    std::string file_url(origin);
    file_url += file_endpoint_path;
    file_url += "?path=";
    return fill(script_template, {{"HANDLER", script_literal(bridge_handler_name)},
                                  {"HOME", script_literal(std::string(home_path))},
                                  {"FILE_URL", script_literal(file_url)}});
}

std::string event_script(std::string_view name, const nlohmann::json& payload) {
    std::string script = "window.__SHELL__ && window.__SHELL__.__emit(";
    script += script_literal(std::string(name));
    script += ", ";
    script += script_literal(payload);
    script += ");";
    return script;
}

std::string reply_envelope(bool ok, std::string_view text) {
    std::string envelope(ok ? "R" : "E");
    envelope += text;
    return envelope;
}

} // namespace qm::shell
