/*
 * Works out which speech server build and model to recommend for this machine and returns the
 * answer as JSON. Display devices are read from a PCI device directory and memory from the system;
 * detect_gpu_answer takes such results as input, failures included, and touches no hardware
 * itself. There the build is chosen first, the hardware class follows from the build, and the
 * model from the class. A failed detection does not fail the answer: it falls back to a CPU build
 * and carries the error text along.
 */
#include "infrastructure/speech_server/gpu_detection.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/files.hpp"
#include "core/log.hpp"
#include "infrastructure/locale/locale_lookup.hpp"

namespace qvx::infrastructure::speech_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGpuLogTarget = "quorvalentix_lib::commands::whisper";

// The text is formatted only after the level check, so a suppressed message costs no formatting.
template <typename... Args>
void gpu_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (!log::would_log(level, kGpuLogTarget)) return;
    log::write(level, kGpuLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

std::string upper(std::string s) {
    // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Reading with >> drops the line break, so "0x10de" becomes "10de". A file that cannot be read
// gives an empty string. The letter case is left alone.
std::string read_hex_id(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    in >> text;
    if (text.rfind("0x", 0) == 0) text = text.substr(2);
    return text;
}

// Compares lower-case ids without "0x", as read_hex_id returns them from sysfs. An unknown vendor
// gives an empty string, and the caller then leaves the field unset.
std::string vendor_name(const std::string& vendor) {
    if (vendor == "10de") return "NVIDIA";
    if (vendor == "1002") return "Advanced Micro Devices, Inc. [AMD/ATI]";
    if (vendor == "8086") return "Intel Corporation";
    return {};
}

// "Vendor Device" from pci.ids, when the file names them.
std::optional<std::string> pci_ids_name(const std::vector<fs::path>& files, const std::string& vendor,
                                        const std::string& device) {
    // The first file that names both vendor and device wins; a file that cannot be opened or lacks
    // the device is passed over for the next one.
    for (const auto& file : files) {
        std::ifstream in(file);
        if (!in) continue;
        std::string line, vendor_text;
        bool in_vendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // A line without a leading tab starts a new vendor, so once the wanted vendor's
                // block has ended the rest of this file cannot match.
                if (in_vendor) break;
                // Four hex digits and two blanks come before the name, hence the name at index 6.
                // Device lines have a tab in front, which moves theirs to 7; lines with two tabs
                // are subsystems and are skipped.
                in_vendor = line.size() > 6 && line.compare(0, 4, vendor) == 0;
                if (in_vendor) vendor_text = line.substr(6);
            } else if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0) {
                return vendor_text + " " + line.substr(7);
            }
        }
    }
    return std::nullopt;
}

// The value is turned to upper case but the markers are not, so markers must be written in upper
// case. A missing value matches nothing.
bool contains_any(const std::optional<std::string>& value, std::initializer_list<std::string_view> markers) {
    if (!value) return false;
    const std::string u = upper(*value);
    for (auto m : markers)
        if (u.find(m) != std::string::npos) return true;
    return false;
}

// One matching field is enough, so a card is recognised by its vendor id even when its name could
// not be looked up. The id marker relies on the "VEN_" form and upper case that
// read_video_controllers writes.
bool is_nvidia(const VideoControllerRow& r) {
    return contains_any(r.pnp_device_id, {"VEN_10DE"}) || contains_any(r.name, {"NVIDIA"}) ||
           contains_any(r.adapter_compatibility, {"NVIDIA"});
}

bool is_amd(const VideoControllerRow& r) {
    return contains_any(r.pnp_device_id, {"VEN_1002"}) ||
           contains_any(r.name, {"AMD", "RADEON", "ADVANCED MICRO DEVICES"}) ||
           contains_any(r.adapter_compatibility, {"AMD", "RADEON", "ADVANCED MICRO DEVICES"});
}

// Searched as parts of the upper-case name, so "RTX 4070" also covers "RTX 4070 Ti", and "RTX A"
// covers "RTX A4000". New entries must be in upper case.
constexpr std::string_view kHighEndPatterns[] = {"RTX 5090", "RTX 5080", "RTX 5070", "RTX 5060", "RTX 4090", "RTX 4080",
                                                 "RTX 4070", "RTX 4060", "RTX 3090", "RTX 3080", "RTX 3070", "RTX 3060",
                                                 "RTX 2080", "RTX 2070", "RTX 2060", "GTX 1660", "RTX A",    "TESLA",
                                                 "A100",     "H100",     "L40"};

// A Cuda build is judged by the card's name alone, other builds by memory alone. Unknown values
// take the lower class: no name gives GpuLowVram, no memory size gives CpuLowRam. 8 GB is already
// CpuHighRam, 7 is not.
HardwareClass class_for(WhisperServerVariant build, const std::optional<std::string>& gpu_name,
                        std::optional<std::uint64_t> ram_gb) {
    if (build == WhisperServerVariant::Cuda) {
        const std::string u = upper(gpu_name.value_or(""));
        for (auto p : kHighEndPatterns)
            if (u.find(p) != std::string::npos) return HardwareClass::GpuHighVram;
        return HardwareClass::GpuLowVram;
    }
    return ram_gb && *ram_gb >= 8 ? HardwareClass::CpuHighRam : HardwareClass::CpuLowRam;
}

nlohmann::ordered_json model_json(std::optional<WhisperModelVariant> m) {
    return m ? nlohmann::ordered_json(std::string(whisper_model_info(*m).name)) : nlohmann::ordered_json(nullptr);
}

std::string variant_debug(std::optional<WhisperServerVariant> v) {
    if (!v) return "None";
    switch (*v) {
        case WhisperServerVariant::Cpu: return "Some(Cpu)";
        case WhisperServerVariant::Cuda: return "Some(Cuda)";
        case WhisperServerVariant::OpenBlas: return "Some(OpenBlas)";
    }
    return "None";
}

}  // namespace

Result<std::vector<VideoControllerRow>> read_video_controllers(const fs::path& pci_devices,
                                                               const std::vector<fs::path>& pci_ids) {
    std::error_code ec;
    fs::directory_iterator it(pci_devices, ec), end;
    // Only a directory that cannot be opened is a failure. An error later in the listing ends it
    // and keeps the devices found so far.
    if (ec) return fail(pci_devices.string() + ": " + os_error_text(ec.value()));
    std::vector<fs::path> devices;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        devices.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the rows, and so the first matching card, the
    // same on every run.
    std::sort(devices.begin(), devices.end());
    std::vector<VideoControllerRow> rows;
    for (const auto& device : devices) {
        const std::string cls = read_hex_id(device / "class");
        // PCI base class 03 is a display controller: "0x030000" is read as "030000" and kept. A
        // device whose class cannot be read is skipped.
        if (cls.size() < 2 || cls.compare(0, 2, "03") != 0) continue;
        const std::string vendor = read_hex_id(device / "vendor"), id = read_hex_id(device / "device");
        VideoControllerRow row;
        // Vendor 10de with device 2684 gives "PCI\VEN_10DE&DEV_2684".
        row.pnp_device_id = "PCI\\VEN_" + upper(vendor) + "&DEV_" + upper(id);
        if (auto v = vendor_name(vendor); !v.empty()) row.adapter_compatibility = v;
        row.name = pci_ids_name(pci_ids, vendor, id);
        // The name is set in every row: without a pci.ids entry, vendor 8086 and device 1234 give
        // "Intel Corporation display controller [8086:1234]", and an unknown vendor leaves out the
        // leading name.
        if (!row.name) row.name = (row.adapter_compatibility ? *row.adapter_compatibility + " " : std::string()) +
                                  "display controller [" + vendor + ":" + id + "]";
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::uint64_t> total_physical_memory() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return fail(os_error_text(errno));
    // totalram counts blocks of mem_unit bytes. The cast comes before the product so that it is
    // computed in 64 bits even where unsigned long is narrower.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

// These names go into the JSON answer, so its readers depend on them; hardware_class_log_name
// serves the log only.
std::string_view hardware_class_name(HardwareClass c) {
    switch (c) {
        case HardwareClass::GpuHighVram: return "gpu_high_vram";
        case HardwareClass::GpuLowVram: return "gpu_low_vram";
        case HardwareClass::CpuHighRam: return "cpu_high_ram";
        case HardwareClass::CpuLowRam: return "cpu_low_ram";
    }
    return "cpu_low_ram";
}

std::string_view hardware_class_log_name(HardwareClass c) {
    switch (c) {
        case HardwareClass::GpuHighVram: return "GpuHighVram";
        case HardwareClass::GpuLowVram: return "GpuLowVram";
        case HardwareClass::CpuHighRam: return "CpuHighRam";
        case HardwareClass::CpuLowRam: return "CpuLowRam";
    }
    return "CpuLowRam";
}

// CpuLowRam has no recommended model, which shows as null in the JSON.
std::optional<WhisperModelVariant> recommended_model_for(HardwareClass c) {
    switch (c) {
        case HardwareClass::GpuHighVram: return WhisperModelVariant::LargeV3;
        case HardwareClass::GpuLowVram: return WhisperModelVariant::Turbo;
        case HardwareClass::CpuHighRam: return WhisperModelVariant::Small;
        case HardwareClass::CpuLowRam: return std::nullopt;
    }
    return std::nullopt;
}

// The input may hold errors in place of memory size or controllers; each is logged and the rest of
// the answer is still built. The catalog decides which builds may be recommended or listed.
nlohmann::ordered_json detect_gpu_answer(const GpuDetectionInput& input, const ServerBuildCatalog& catalog) {
    const WhisperServerVariant fallback = cpu_fallback_variant(catalog).value_or(WhisperServerVariant::Cpu);
    std::optional<std::uint64_t> ram_gb;
    if (!input.memory_bytes) {
        gpu_log(log::Level::Warn, "RAM detection failed: {}", input.memory_bytes.error());
    } else if (*input.memory_bytes > 0) {
        // Rounds up to whole GiB, so a machine reporting 7.6 GiB counts as 8 and reaches
        // CpuHighRam. The result is capped at the largest 32-bit value. Zero bytes leaves the size
        // unknown.
        ram_gb = std::min<std::uint64_t>((*input.memory_bytes + 1073741823ull) / 1073741824ull, 4294967295ull);
    }
    std::optional<std::string> gpu_name, detection_error;
    WhisperServerVariant primary = fallback;
    bool success = false;
    if (!input.controllers) {
        gpu_log(log::Level::Warn, "GPU detection failed: {}", input.controllers.error());
        detection_error = locale::translate_key("whisper.error.gpu_detection") + ": " + input.controllers.error();
    } else if (input.controllers->empty()) {
        gpu_log(log::Level::Warn, "GPU detection: no video controllers found");
        detection_error = locale::translate_key("whisper.error.gpu_detection");
    } else {
        success = true;
        std::string rows;
        for (const auto& r : *input.controllers)
            rows += fmt::format("[{:?}, {:?}, {:?}] ", r.name.value_or(""), r.pnp_device_id.value_or(""),
                                r.adapter_compatibility.value_or(""));
        gpu_log(log::Level::Info, "GPU detection rows: {}", rows);
        auto nvidia = std::find_if(input.controllers->begin(), input.controllers->end(), is_nvidia);
        auto amd = std::find_if(input.controllers->begin(), input.controllers->end(), is_amd);
        // NVIDIA wins over AMD wherever the two stand in the list. An AMD card only supplies the
        // name and the build stays the CPU fallback. Any other card leaves the name null without a
        // detection error.
        if (nvidia != input.controllers->end()) {
            primary = WhisperServerVariant::Cuda;
            gpu_name = nvidia->name;
        } else if (amd != input.controllers->end()) {
            gpu_name = amd->name;
        }
    }
    // Only a build this platform can install is recommended: with none, what runs is a CPU build.
    if (!catalog(primary)) primary = fallback;
    const bool has_fallback = cpu_fallback_variant(catalog).has_value();
    WhisperServerVariant recommended = primary;
    std::optional<WhisperServerVariant> failed;
    // Compared after the catalog check, so primary is the build that would really be offered. An
    // empty failed_variant never equals it.
    if (input.failed_variant == primary && has_fallback) {
        recommended = fallback;
        failed = input.failed_variant;
    }
    // Uses the recommended build, not the primary one. An RTX 4090 with 32 GB gives GpuHighVram
    // and LargeV3, but once Cuda is marked as failed the same machine gives CpuHighRam and Small.
    const HardwareClass cls = class_for(recommended, gpu_name, ram_gb);
    if (success)
        gpu_log(log::Level::Info, "GPU detection: gpu_name={}, recommended={}, failed_gpu={}, ram_gb={}, class={}",
                gpu_name ? fmt::format("Some({:?})", *gpu_name) : std::string("None"),
                whisper_server_variant_name(recommended), variant_debug(failed),
                ram_gb ? fmt::format("Some({})", *ram_gb) : std::string("None"), hardware_class_log_name(cls));

    nlohmann::ordered_json variants = nlohmann::ordered_json::array();
    for (auto v : {WhisperServerVariant::Cpu, WhisperServerVariant::Cuda, WhisperServerVariant::OpenBlas}) {
        auto download = catalog(v);
        if (!download) continue;
        // Classed per build, so each entry has its own model. A Cuda build in the catalog is
        // listed even without an NVIDIA card; with no card name it is classed GpuLowVram.
        const HardwareClass c = class_for(v, gpu_name, ram_gb);
        nlohmann::ordered_json e;
        e["variant"] = whisper_server_variant_name(v);
        e["gpu_accelerated"] = v == WhisperServerVariant::Cuda;
        e["download_bytes"] = download->size;
        e["hardware_class"] = hardware_class_name(c);
        e["recommended_model"] = model_json(recommended_model_for(c));
        variants.push_back(std::move(e));
    }
    // Unknown values are written as null rather than left out, so every key is present, and
    // ordered_json keeps them in this order.
    nlohmann::ordered_json j;
    j["gpu_name"] = gpu_name ? nlohmann::ordered_json(*gpu_name) : nlohmann::ordered_json(nullptr);
    j["recommended_variant"] = whisper_server_variant_name(recommended);
    j["available_variants"] = std::move(variants);
    j["detection_error"] = detection_error ? nlohmann::ordered_json(*detection_error) : nlohmann::ordered_json(nullptr);
    j["failed_gpu_variant"] =
        failed ? nlohmann::ordered_json(std::string(whisper_server_variant_name(*failed))) : nlohmann::ordered_json(nullptr);
    j["total_ram_gb"] = ram_gb ? nlohmann::ordered_json(*ram_gb) : nlohmann::ordered_json(nullptr);
    j["hardware_class"] = hardware_class_name(cls);
    j["recommended_model"] = model_json(recommended_model_for(cls));
    return j;
}

}  // namespace qvx::infrastructure::speech_server
