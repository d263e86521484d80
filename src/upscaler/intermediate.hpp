// The intermediate file of one upscale: "qm_tmp_{ms}.png" in the temporary
// folder, taken by exclusive creation (so no other run, in this process or
// another, ever gets the same name), held under the owner lock of
// imaging/temp_files.hpp while the job runs, and removed when the job ends,
// however it ends. A later run removes the intermediates of runs that were
// killed: their lock is free.
#pragma once

#include "common/result.hpp"
#include "imaging/c_handles.hpp"
#include "platform/app_handle.hpp"

#include <cstdint>
#include <string>

namespace qm::upscaler {

// TMPDIR (from the handle's recorded environment) when it is set and not
// empty, otherwise "/tmp".
std::string temporary_folder(const platform::AppHandle& app);

// "qm_tmp_{ms}.png" in the temporary folder: a candidate name only. Within
// one process no two calls give the same name, even in the same
// millisecond: the number moves on to the next unused millisecond value.
std::string make_intermediate_path(const platform::AppHandle& app);

class Intermediate {
public:
    // Takes the next free name. Fails with the operating system's text when
    // the temporary folder cannot hold a file (missing, not writable).
    static Result<Intermediate> reserve(const platform::AppHandle& app);

    Intermediate(Intermediate&&) noexcept = default;
    Intermediate& operator=(Intermediate&&) = delete;
    ~Intermediate() { remove(); }

    const std::string& path() const { return m_path; }

    // Whether an engine has written anything (the reserved file is empty).
    bool has_content() const;

    // After an external program wrote the file: if it replaced the file
    // rather than writing into it, the lock moves to the new file.
    void hold_current_file();

    // Removes the file now (for a job that ends or is cancelled); later
    // calls do nothing. Only the file this run holds is removed.
    void remove() noexcept;

private:
    Intermediate(std::string path, imaging::UniqueFd fd)
        : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::string m_path;
    imaging::UniqueFd m_fd; // holds the owner lock
};

// Removes the intermediates (and the neural program's upright input copies,
// "qm_upright_XXXXXX.png") in `folder` whose run has ended without removing
// them (killed, crashed). Returns how many.
std::size_t remove_abandoned_intermediates(const std::string& folder);

} // namespace qm::upscaler
