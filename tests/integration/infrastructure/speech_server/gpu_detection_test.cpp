// The display controllers read from a PCI device tree made here, and the recommendation
// rules over them (with a catalogue that has all three builds, and with this platform's
// empty one).
#include <gtest/gtest.h>

#include <filesystem>

#include "infrastructure/speech_server/gpu_detection.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qvx::infrastructure::speech_server {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Makes one device the way Linux lays it out under /sys/bus/pci/devices: a folder named after the
// slot, with one small file per attribute. Each value ends in a newline, as in sysfs, so the
// reader has to strip it.
void add_device(const fs::path& root, const std::string& slot, const std::string& cls, const std::string& vendor,
                const std::string& device) {
    fs::create_directories(root / slot);
    write_file(root / slot / "class", cls + "\n");
    write_file(root / slot / "vendor", vendor + "\n");
    write_file(root / slot / "device", device + "\n");
}

// A catalogue that offers all three builds, passed to detect_gpu_answer in place of the platform's
// own, so the recommendation rules can be tested here. Nothing is downloaded from these addresses.
std::optional<ServerBuildDownload> all_builds(WhisperServerVariant v) {
    switch (v) {
        case WhisperServerVariant::Cpu: return ServerBuildDownload{"https://x/cpu.zip", 4'078'768, ""};
        case WhisperServerVariant::Cuda: return ServerBuildDownload{"https://x/cuda.zip", 457'024'596, ""};
        case WhisperServerVariant::OpenBlas: return ServerBuildDownload{"https://x/blas.zip", 16'645'654, ""};
    }
    return std::nullopt;
}

TEST(GpuDetection, ReadsDisplayControllersFromThePciTree) {
    TempDir dir;
    add_device(dir.path(), "0000:00:02.0", "0x030000", "0x8086", "0x3e92");
    add_device(dir.path(), "0000:01:00.0", "0x030000", "0x10de", "0x2786");
    add_device(dir.path(), "0000:00:1f.3", "0x040300", "0x8086", "0xa348");  // audio: not a display
    // Vendors start at the margin and their devices follow after a tab. Vendor 10de and device
    // 2786 are looked up and joined into the one name expected below.
    write_file(dir / "pci.ids", "10de  NVIDIA Corporation\n\t2786  AD104 [GeForce RTX 4070]\n");
    auto rows = read_video_controllers(dir.path(), {dir / "pci.ids"});
    ASSERT_TRUE(rows);
    // Two of the three devices remain: class 0x03 is a display controller, 0x04 multimedia. The
    // rows are then checked by index in slot order, an order that plain directory iteration does
    // not promise.
    ASSERT_EQ(rows->size(), 2u);
    // The IDs are rewritten in the Windows form with upper-case hex digits, so 0x8086 and 0x3e92
    // become VEN_8086&DEV_3E92.
    EXPECT_EQ((*rows)[0].pnp_device_id, "PCI\\VEN_8086&DEV_3E92");
    EXPECT_EQ((*rows)[1].pnp_device_id, "PCI\\VEN_10DE&DEV_2786");
    EXPECT_EQ((*rows)[1].name, "NVIDIA Corporation AD104 [GeForce RTX 4070]");
    // A missing tree is a failure, not an empty list of controllers.
    EXPECT_FALSE(read_video_controllers(dir / "missing"));
    auto memory = total_physical_memory();
    // This is read from the machine that runs the test, so no exact figure can be expected.
    ASSERT_TRUE(memory);
    EXPECT_GT(*memory, 0u);
}

TEST(GpuDetection, RecommendsABuildAClassAndAModel) {
    testing::LogCapture log;
    // The last three members are JSON because the expected answer can be null as well as a string.
    struct Case {
        std::vector<VideoControllerRow> rows;
        std::uint64_t memory;
        std::optional<WhisperServerVariant> failed;
        std::string variant, cls;
        nlohmann::ordered_json model, gpu_name, failed_json;
    };
    const std::uint64_t gib = 1073741824ull;
    // An NVIDIA card gets cuda, even with a lower-case device ID and no vendor string, as in the
    // second row. After a failed cuda build the third row falls back to open_blas and is classed
    // by memory. The AMD row has the same failure on input but reports it as null, and its 6 GiB
    // give cpu_low_ram with no model, while the 8 GiB of the Intel row already count as
    // cpu_high_ram.
    const std::vector<Case> cases{
        {{{"NVIDIA GeForce RTX 4070 Laptop GPU", "PCI\\VEN_10DE&DEV_2820", "NVIDIA"}}, 16 * gib, {}, "cuda",
         "gpu_high_vram", "large_v3", "NVIDIA GeForce RTX 4070 Laptop GPU", nullptr},
        {{{"NVIDIA GeForce GTX 1050 Ti", "pci\\ven_10de&dev_1c82", std::nullopt}}, 16 * gib, {}, "cuda", "gpu_low_vram",
         "turbo", "NVIDIA GeForce GTX 1050 Ti", nullptr},
        {{{"NVIDIA GeForce RTX 3060", "PCI\\VEN_10DE", "NVIDIA"}}, 17'045'651'456ull, WhisperServerVariant::Cuda,
         "open_blas", "cpu_high_ram", "small", "NVIDIA GeForce RTX 3060", "cuda"},
        {{{"AMD Radeon RX 6600", "PCI\\VEN_1002", "Advanced Micro Devices"}}, 6 * gib, WhisperServerVariant::Cuda,
         "open_blas", "cpu_low_ram", nullptr, "AMD Radeon RX 6600", nullptr},
        {{{"Intel UHD Graphics 630", "PCI\\VEN_8086", "Intel Corporation"}}, 8 * gib, {}, "open_blas", "cpu_high_ram",
         "small", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        GpuDetectionInput input;
        input.controllers = c.rows;
        input.memory_bytes = c.memory;
        input.failed_variant = c.failed;
        auto answer = detect_gpu_answer(input, all_builds);
        EXPECT_EQ(answer["recommended_variant"], c.variant) << answer.dump();
        EXPECT_EQ(answer["hardware_class"], c.cls) << answer.dump();
        EXPECT_EQ(answer["recommended_model"], c.model) << answer.dump();
        EXPECT_EQ(answer["gpu_name"], c.gpu_name);
        EXPECT_EQ(answer["failed_gpu_variant"], c.failed_json);
        EXPECT_EQ(answer["available_variants"].size(), 3u);
    }
    GpuDetectionInput sixteen;
    sixteen.controllers = std::vector<VideoControllerRow>{{"NVIDIA GeForce RTX 4070", "", ""}};
    // 17,045,651,456 bytes are 15.875 GiB, a 16 GB machine with part of its memory reserved. The
    // total must be rounded to 16, not cut to 15.
    sixteen.memory_bytes = 17'045'651'456ull;
    auto answer = detect_gpu_answer(sixteen, all_builds);
    EXPECT_EQ(answer["total_ram_gb"], 16);
    // Each offered build has its own class and model: the first is rated by memory although the
    // machine has an NVIDIA card.
    EXPECT_EQ(answer["available_variants"][0]["hardware_class"], "cpu_high_ram");
    EXPECT_EQ(answer["available_variants"][0]["recommended_model"], "small");
}

TEST(GpuDetection, AFailedReadRecommendsTheProcessorBuildWithTheError) {
    testing::LogCapture log;
    GpuDetectionInput input;
    input.controllers = fail(std::string("/sys/bus/pci/devices: Permission denied"));
    input.memory_bytes = 8589934592ull;
    // Without a second argument the platform's own catalogue is used, and it has no builds to
    // offer.
    auto answer = detect_gpu_answer(input);
    EXPECT_EQ(answer["detection_error"], "GPU detection failed: /sys/bus/pci/devices: Permission denied");
    EXPECT_EQ(answer["recommended_variant"], "cpu") << "this platform downloads no build: the processor one";
    // Memory is reported even though the controllers could not be read: 8,589,934,592 /
    // 1,073,741,824 = 8.
    EXPECT_EQ(answer["total_ram_gb"], 8);
    EXPECT_EQ(answer["hardware_class"], "cpu_high_ram");
    EXPECT_TRUE(answer["available_variants"].empty());
}

TEST(GpuDetection, ThisPlatformsCatalogueNeverRecommendsABuildItCannotInstall) {
    testing::LogCapture log;
    GpuDetectionInput input;
    input.controllers = std::vector<VideoControllerRow>{{"NVIDIA GeForce RTX 4070", "PCI\\VEN_10DE&DEV_2786", "NVIDIA"}};
    input.memory_bytes = 16 * 1073741824ull;
    input.failed_variant = WhisperServerVariant::Cuda;
    auto answer = detect_gpu_answer(input);
    EXPECT_EQ(answer["recommended_variant"], "cpu") << answer.dump();
    EXPECT_EQ(answer["gpu_name"], "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(answer["hardware_class"], "cpu_high_ram");
    EXPECT_EQ(answer["recommended_model"], "small");
    // The input names a failed cuda build, but this catalogue has none to recommend, so the
    // failure is not reported.
    EXPECT_EQ(answer["failed_gpu_variant"], nullptr);
    EXPECT_TRUE(answer["available_variants"].empty());

    GpuDetectionInput none;
    // A read that works but finds no controller also counts as a failed detection; with no cause
    // to add, the message stops after its first part.
    none.controllers = std::vector<VideoControllerRow>{};
    answer = detect_gpu_answer(none);
    EXPECT_EQ(answer["detection_error"], "GPU detection failed");
    EXPECT_FALSE(log.contains("WMI"));
}

}  // namespace
}  // namespace qvx::infrastructure::speech_server
