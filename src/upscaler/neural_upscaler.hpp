// The graphics-card engine: runs the external program realesrgan-ncnn-vulkan,
// shipped beside the executable, once with a fixed command line, and turns its
// end into success or an error text. It enlarges nothing itself and never
// looks at the file the program should write; the pipeline checks that.
//
// The contract with the program: it lies in the executable's folder; it gets
// exactly "-i <input> -o <intermediate> -n <model> -s <scale> -m <models>
// -f png", with no shell between; exit code 0 means the PNG was written; on
// any other end its standard error is shown to the user. It inherits the
// recorded environment and the working directory, and the wait is unbounded.
#pragma once

#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "upscaler/run_control.hpp"

#include <chrono>
#include <optional>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::upscaler {

inline constexpr std::string_view neural_program_name = "realesrgan-ncnn-vulkan";

// Where the models folder is looked for, in order: "models" in the resource
// directory (left out when that cannot be determined), "../build/models" (the
// default build folder, for a development run started from a sibling folder
// such as another build folder), "/opt/realesrgan/models", "models". The
// relative ones depend on the working directory. Any thread.
std::vector<std::string> models_dir_candidates(const platform::AppHandle& app);

// The first candidate whose metadata can be read (following symbolic links;
// any kind of entry counts, also a plain file). Fails when none exists. Any
// thread.
Result<std::string> find_models_dir(const platform::AppHandle& app);

// The models in the models folder that can run: every NAME with both
// NAME.param and NAME.bin there, sorted; empty when there is no folder.
// Any thread.
std::vector<std::string> installed_models(const platform::AppHandle& app);

// The twelve arguments, in order. Pure.
std::vector<std::string> neural_upscaler_arguments(const std::string& input_path,
                                                   const std::string& intermediate_path,
                                                   const std::string& model, std::uint8_t scale,
                                                   const std::string& models_dir);

// The percentage in one line of the program's standard error ("12.34%"), or
// nothing for any other line. Pure.
std::optional<double> parse_progress_line(std::string_view line);

// The program counts as hung when it writes nothing for this long (it prints
// its percentage several times a second while it works).
inline constexpr std::chrono::minutes neural_quiet_limit{10};

// Runs the program in a process group of its own and waits for it,
// reporting its percentage to `control` (stage "gpu"). A cancel through
// `control` kills the whole group at once. Error texts:
//   "models/ Ordner nicht gefunden"   no models folder
//   "Sidecar nicht gefunden: {}"      the executable's folder is unknown
//   "Engine-Fehler: {}"               the program could not be started (or a
//                                     path cannot be passed as UTF-8 text)
//   "Real-ESRGAN Fehler: {}"          it ended with another code than 0 or by a
//                                     signal; {} is its standard error, every
//                                     line ending in "\n", empty if it wrote none
//   "Real-ESRGAN Fehler: no output for {n} min, stopped"   the watchdog
//   "cancelled"                         cancelled through `control`
// Any thread; blocks it until the program has ended.
Result<void> run_neural_upscaler(const platform::AppHandle& app, const std::string& input_path,
                                 const std::string& intermediate_path, const std::string& model,
                                 std::uint8_t scale, RunControl* control = nullptr);

} // namespace qm::upscaler
