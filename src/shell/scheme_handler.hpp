// The server of the private scheme: the page itself at "/index.html",
// rendered with a fresh style nonce under its content policy, and files of
// the read scope at "/fs?path=...", read on a worker thread and handed to
// WebKit from memory. Only requests of the window's own view on the private
// origin are served, and files only while that view shows the page; anything
// else is "not found".
//
// Main thread.
#pragma once

#include "shell/file_scope.hpp"
#include "shell/gtk_handles.hpp"

#include <string_view>

namespace qm::shell {

// What a request is served from, borrowed for the one call.
struct SchemeSource {
    WebKitWebView* view = nullptr; // the window's view; null once it has gone
    std::string_view page_html;
    std::string_view policy; // the page's Content-Security-Policy
    const FileScope& scope;
};

// Answers one request of the private scheme.
void serve_scheme_request(WebKitURISchemeRequest* request, const SchemeSource& source);

// Answers "not found": for a request that arrives after its window has gone.
void refuse_scheme_request(WebKitURISchemeRequest* request);

} // namespace qm::shell
