// The batch loop over the single-image pipeline.
#include "upscaler/batch.hpp"

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "imaging/file_io.hpp"
#include "upscaler/fit_and_encode.hpp"
#include "upscaler/pipeline.hpp"
#include "upscaler/text.hpp"

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qm::upscaler {
namespace {

// mkdir -p with 0777 before the umask; an existing folder is fine.
Result<void> create_folder_with_parents(const std::string& path) {
    if (path.empty())
        return make_error(os_error_text(ENOENT));
    std::size_t pos = 0;
    while (true) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            return make_error(os_error_text(errno));
        if (pos == std::string::npos)
            break;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return make_error(os_error_text(errno));
    if (!S_ISDIR(info.st_mode))
        return make_error(os_error_text(EEXIST));
    return {};
}

// The files (device and inode) a list of paths leads to, links followed.
class FileIdentities {
public:
    void add(const struct stat& info) { m_files.emplace(info.st_dev, info.st_ino); }
    bool holds(const std::string& path) const {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && m_files.count({info.st_dev, info.st_ino}) != 0;
    }

private:
    std::set<std::pair<dev_t, ino_t>> m_files;
};

FileIdentities identities_of(const std::vector<std::string>& paths) {
    FileIdentities identities;
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0)
            identities.add(info);
    }
    return identities;
}

std::string suffix_of(const BatchRequest& request) {
    return request.target_size ? std::to_string(*request.target_size) : std::string("upscaled");
}

std::string extension_of(const BatchRequest& request) {
    return request.output_format ? *request.output_format : std::string("jpg");
}

} // namespace

std::string batch_output_name(const std::string& input_path, const BatchRequest& request) {
    return valid_utf8(file_stem(input_path)) + "_" + suffix_of(request) + "." +
           extension_of(request);
}

Result<BatchResult> upscale_batch(const platform::AppHandle& app, const BatchRequest& request,
                                  const BatchProgress& progress, RunControl* control) {
    // Nothing is read or written for a request naming a path that is not one.
    if (auto refused = refuse_nul_in_path(request.output_dir); !refused)
        return make_error(refused.error());
    for (const std::string& input : request.input_paths)
        if (auto refused = refuse_nul_in_path(input); !refused)
            return make_error(refused.error());

    if (auto made = create_folder_with_parents(request.output_dir); !made)
        return make_error("Output-Ordner Fehler: " + made.error());
    remove_leftovers(app, request.output_dir);

    // Taken before anything is written: no output may land on an input,
    // whatever name (link, other spelling) leads to it.
    const FileIdentities inputs = identities_of(request.input_paths);

    std::vector<UpscaleResult> results;
    results.reserve(request.input_paths.size());
    // Final paths (after the format's extension) already taken by this batch.
    std::set<std::string> taken;
    const auto final_path_of = [&](const std::string& name) {
        return replace_extension(join_path(request.output_dir, name),
                                 output_extension(request.output_format));
    };
    for (const std::string& input : request.input_paths) {
        if (control && control->cancelled())
            return make_error(std::string(cancelled_text));
        if (control)
            control->begin_item(results.size(), request.input_paths.size(), input);
        const std::string stem = valid_utf8(file_stem(input));
        const std::string base = stem + "_" + suffix_of(request);
        std::string name = base + "." + extension_of(request);
        for (unsigned n = 2;
             taken.count(final_path_of(name)) != 0 || inputs.holds(final_path_of(name)); ++n)
            name = base + "_" + std::to_string(n) + "." + extension_of(request);

        UpscaleRequest single =
            make_entry_request(request, input, valid_utf8(join_path(request.output_dir, name)));
        taken.insert(
            replace_extension(single.output_path, output_extension(request.output_format)));

        auto outcome = upscale_prepared_image(app, std::move(single), control);
        if (control && control->cancelled() && !outcome)
            return make_error(std::string(cancelled_text));
        results.push_back(outcome ? std::move(*outcome)
                                  : make_failed_entry_result(outcome.error()));
        if (progress)
            progress(results.size() - 1, request.input_paths.size(), results.back());
        if (control)
            control->item_finished(to_json(results.back()));
    }
    return make_batch_result(std::move(results));
}

} // namespace qm::upscaler
