// What the neural program is given to read. It knows nothing of EXIF
// orientation or ICC profiles, so a photo that is stored on its side or in
// another colour space than sRGB is handed over as an upright sRGB copy (a
// stored PNG next to the intermediate); any other input goes as it is.
// Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/c_handles.hpp"

#include <string>

namespace qm::upscaler {

class NeuralInput {
public:
    // `intermediate_path` names the folder the copy goes to. An input whose
    // format is not recognised is passed unchanged (the program reports on
    // it); one that needs a copy but cannot be decoded or written is an
    // error text.
    static Result<NeuralInput> prepare(const std::string& input_path,
                                       const std::string& intermediate_path);

    NeuralInput(NeuralInput&& other) noexcept;
    NeuralInput& operator=(NeuralInput&&) = delete;
    NeuralInput(const NeuralInput&) = delete;
    ~NeuralInput(); // removes the copy, if one was made

    // The path to hand to the program.
    const std::string& path() const { return m_path; }
    bool is_copy() const { return m_is_copy; }

private:
    NeuralInput(std::string path, bool is_copy, imaging::UniqueFd lock = {})
        : m_path(std::move(path)), m_is_copy(is_copy), m_lock(std::move(lock)) {}
    std::string m_path;
    bool m_is_copy = false;
    imaging::UniqueFd m_lock; // the copy's owner lock, held while it exists
};

} // namespace qm::upscaler
