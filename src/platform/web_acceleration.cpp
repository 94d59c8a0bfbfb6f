/*
 * Decides how web views are painted, in two steps: the probe gathers the facts, and the choice
 * depends on those facts alone.
 */
#include "platform/web_acceleration.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qvx::platform {

WebAcceleration choose_web_acceleration(const WebAccelerationProbe& probe) {
    if (probe.override_value == "always") return WebAcceleration::Gl;
    if (probe.override_value == "never") return WebAcceleration::CpuOnly;
    // With a render node but LIBGL_ALWAYS_SOFTWARE=1, the result is still CpuOnly.
    if (probe.software_gl_forced || !probe.has_render_node) return WebAcceleration::CpuOnly;
    return WebAcceleration::Gl;
}

WebAccelerationProbe probe_web_acceleration() {
    WebAccelerationProbe probe;
    std::error_code ec;
    // The error code overloads keep a missing /dev/dri from throwing; the loop ends and
    // has_render_node stays false.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) {
            probe.has_render_node = true;
            break;
        }
    }
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    probe.software_gl_forced = software && *software && std::string(software) != "0";
    if (const char* value = std::getenv("QVX_WEB_ACCELERATION")) probe.override_value = value;
    return probe;
}

// Gives the override's own words, so choose_web_acceleration maps the name back to the same value.
const char* web_acceleration_name(WebAcceleration acceleration) {
    return acceleration == WebAcceleration::Gl ? "always" : "never";
}

}  // namespace qvx::platform
