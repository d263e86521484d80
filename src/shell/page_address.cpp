#include "shell/page_address.hpp"

namespace qm::shell {

bool is_page_uri(std::string_view uri) {
    const std::string_view page = page_uri;
    if (uri.substr(0, page.size()) != page)
        return false;
    return uri.size() == page.size() || uri[page.size()] == '#';
}

} // namespace qm::shell
