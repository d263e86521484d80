#include "shell/software_painting.hpp"

#include <glib.h>

namespace qm::shell {

void prepare_software_painting(HardwareAcceleration acceleration) {
    if (acceleration != HardwareAcceleration::never)
        return;
    // Not overwritten: someone chasing a drawing problem can still turn
    // either back on from the environment.
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

} // namespace qm::shell
