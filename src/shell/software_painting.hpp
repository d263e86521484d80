// The toolkit's environment for a window that paints in software only.
#pragma once

#include "shell/shell_config.hpp"

namespace qm::shell {

// With acceleration `never`, tells GDK not to set up OpenGL and WebKit not to
// hand the page's frames over as DMA buffers, so the window's process does
// not load the GPU driver stack (mesa, LLVM: tens of MiB) for drawing it
// never does on the GPU. Must run before the toolkit is initialised; values
// the user has set already are kept. Does nothing for `webkit_default`.
void prepare_software_painting(HardwareAcceleration acceleration);

} // namespace qm::shell
