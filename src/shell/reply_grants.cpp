#include "shell/reply_grants.hpp"

#include <nlohmann/json.hpp>

namespace qm::shell {

std::vector<std::string> readable_paths_in_answer(std::string_view command,
                                                  std::string_view result_json) {
    std::vector<std::string> paths;
    if (command != "open_files_dialog" && command != "upscale_image")
        return paths;
    const auto answer = nlohmann::json::parse(result_json, nullptr, false);
    if (answer.is_discarded())
        return paths;
    if (command == "open_files_dialog" && answer.is_array()) {
        for (const auto& item : answer) {
            if (item.is_string())
                paths.push_back(item.get<std::string>());
        }
    } else if (command == "upscale_image" && answer.is_object()) {
        const auto success = answer.find("success");
        const auto output = answer.find("output_path");
        if (success != answer.end() && success->is_boolean() && success->get<bool>() &&
            output != answer.end() && output->is_string())
            paths.push_back(output->get<std::string>());
    }
    return paths;
}

} // namespace qm::shell
