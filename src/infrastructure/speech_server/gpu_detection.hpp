#pragma once
// What the server build recommendation reads of the machine: its display controllers from
// /sys/bus/pci/devices (as rows of a name, a PCI id in the "PCI\VEN_xxxx&DEV_xxxx" form and
// the vendor's name) and its physical memory from sysinfo(); and the rules that turn them
// into a recommended build, a hardware class and a model.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "infrastructure/speech_server/server_build_download.hpp"
#include "infrastructure/speech_server/speech_server_files.hpp"

namespace qvx::infrastructure::speech_server {

struct VideoControllerRow {
    std::optional<std::string> name;
    std::optional<std::string> pnp_device_id;
    std::optional<std::string> adapter_compatibility;
};

// The display-class devices (class 0x03xxxx) under `pci_devices`; an error when the folder
// cannot be listed. The names come from pci.ids when `pci_ids` is readable.
Result<std::vector<VideoControllerRow>> read_video_controllers(
    const std::filesystem::path& pci_devices = "/sys/bus/pci/devices",
    const std::vector<std::filesystem::path>& pci_ids = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"});
// Physical memory in bytes (sysinfo), or an error text.
Result<std::uint64_t> total_physical_memory();

enum class HardwareClass { GpuHighVram, GpuLowVram, CpuHighRam, CpuLowRam };
std::string_view hardware_class_name(HardwareClass c);      // "gpu_high_vram", ...
std::string_view hardware_class_log_name(HardwareClass c);  // "GpuHighVram", ...
std::optional<WhisperModelVariant> recommended_model_for(HardwareClass c);

struct GpuDetectionInput {
    Result<std::vector<VideoControllerRow>> controllers = std::vector<VideoControllerRow>{};
    Result<std::uint64_t> memory_bytes = fail("unknown");
    std::optional<WhisperServerVariant> failed_variant;
};
// The whisper_detect_gpu answer.
nlohmann::ordered_json detect_gpu_answer(const GpuDetectionInput& input, const ServerBuildCatalog& catalog = release_download_url);

}  // namespace qvx::infrastructure::speech_server
