#pragma once
// Whether the web views composite with GL. Without a GPU, GL runs through a
// software rasteriser (llvmpipe) on every core, which costs far more than
// WebKit's own CPU painting and draws the same pages; so GL is used only with
// a render node, unless the override says otherwise.
#include <optional>
#include <string>

namespace qvx::platform {

// (Not "Always" or "None": X11 headers define those as macros.)
enum class WebAcceleration { CpuOnly, Gl };

struct WebAccelerationProbe {
    // A /dev/dri/renderD* node exists.
    bool has_render_node = false;
    // LIBGL_ALWAYS_SOFTWARE is set to anything but "" or "0".
    bool software_gl_forced = false;
    // QVX_WEB_ACCELERATION: "always" or "never"; anything else is ignored.
    std::optional<std::string> override_value;
};

WebAcceleration choose_web_acceleration(const WebAccelerationProbe& probe);

// Reads the probe from this machine: /dev/dri and the environment.
WebAccelerationProbe probe_web_acceleration();

const char* web_acceleration_name(WebAcceleration acceleration);

}  // namespace qvx::platform
