// Microphone ids, sample conversion, the microphone list, the standby take-over
// and the prearm, on the scripted sound server.
#include <cstring>

#include <gtest/gtest.h>

#include "capture_fake_support.hpp"
#include "infrastructure/audio/capture_worker.hpp"
#include "infrastructure/audio/prearm.hpp"
#include "support/log_capture.hpp"

namespace qvx::infrastructure::audio {
namespace {

using platform::SampleFormat;

// Follows a microphone from its stored id to the samples of a recording: id parsing, conversion of
// raw buffers to float, the list, and three ways to get an input. A recording can open its
// microphone fresh, take over a standby stream that is built but not yet playing, or claim a
// prearmed one that already plays. Releasing an input prepares a standby again, so tests wait for
// that before they rely on it. Build counts and log lines tell which way was taken. This helper
// lays typed values out as the raw bytes the converter reads.
template <typename T>
std::vector<std::uint8_t> input_test_bytes(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

TEST(InputSource, ConvertsEachSupportedFormat) {
    // Unsigned values are centred first: 128 is silence, and (255 - 128) / 128 = 0.9921875.
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::uint8_t>({0, 128, 255}), SampleFormat::U8),
              (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
    // Dividing by 32768 puts -32768 at exactly -1.0 and leaves 32767 just below 1.0.
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::int16_t>({-32768, 32767}), SampleFormat::I16),
              (std::vector<float>{-1.0f, 0.999969482421875f}));
    // Doubles are narrowed to float without clamping, so 1.5 stays 1.5.
    EXPECT_EQ(convert_input_buffer(input_test_bytes<double>({1.5}), SampleFormat::F64), (std::vector<float>{1.5f}));
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::int8_t>({-128, 64}), SampleFormat::I8),
              (std::vector<float>{-1.0f, 0.5f}));
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::uint16_t>({0, 32768}), SampleFormat::U16),
              (std::vector<float>{-1.0f, 0.0f}));
    // The lowest 32-bit value, spelled as a subtraction because 2147483648 doesn't fit a 32-bit
    // int.
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::int32_t>({-2147483647 - 1}), SampleFormat::I32),
              (std::vector<float>{-1.0f}));
    EXPECT_EQ(convert_input_buffer(input_test_bytes<std::uint32_t>({2147483648u}), SampleFormat::U32),
              (std::vector<float>{0.0f}));
    // A format the converter doesn't handle gives an empty result.
    EXPECT_TRUE(convert_input_buffer(input_test_bytes<std::int32_t>({1}), SampleFormat::I24).empty());
}

TEST(InputSource, MicrophoneIds) {
    FakeCapture f;
    EXPECT_EQ(parse_microphone_id(*f.context, "pulse:alsa_input.usb"), "alsa_input.usb");
    // The host prefix is matched regardless of letter case and cut off; an id with another host or
    // with no prefix gives nothing.
    EXPECT_EQ(parse_microphone_id(*f.context, "PULSE:vmic"), "vmic");
    EXPECT_EQ(parse_microphone_id(*f.context, "wasapi:{0.0.1.00000000}"), std::nullopt);
    EXPECT_EQ(parse_microphone_id(*f.context, "vmic"), std::nullopt);
    // A stored id of another host, or another letter case of the endpoint, records from the default.
    f.audio->add_device(fake_mic("vmic", "Virtual"));
    f.audio->add_device(fake_mic("usb", "USB"));
    f.audio->set_default("usb");
    // saved tells whether the stored id itself was opened. For pulse:VMIC the host is right but
    // the endpoint's letter case is not, so the default usb opens and saved is false.
    struct Case {
        std::optional<std::string> id;
        std::string opened;
        bool saved;
    } cases[] = {{"PULSE:vmic", "vmic", true}, {"pulse:VMIC", "usb", false}, {"wasapi:{x}", "usb", false},
                 {std::nullopt, "usb", false}};
    for (const auto& c : cases) {
        auto log = new_start_phase_log("r", std::chrono::steady_clock::now(), "recording_start");
        auto channel = make_channel<CaptureMsg>();
        auto input = open_fresh_input(*f.context, c.id, channel.tx, log);
        ASSERT_TRUE(input);
        EXPECT_EQ((*input)->device.endpoint_id, c.opened);
        EXPECT_EQ((*input)->device_id, c.id);  // the id asked for is kept
        EXPECT_EQ(log.saved_device, c.saved);
    }
}

TEST(InputSource, MicrophoneListPutsTheDefaultFirst) {
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "First"));
    f.audio->add_device(fake_mic("b", "Second"));
    f.audio->add_device(fake_mic("c", "Third"));
    f.audio->set_default("c");
    auto list = list_input_devices(*f.context);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(microphone_info_json(list[0]).dump(), R"({"id":"pulse:c","name":"Third","is_default":true})");
    EXPECT_EQ(list[1].id, "pulse:a");
    EXPECT_EQ(list[2].id, "pulse:b");
    EXPECT_FALSE(list[1].is_default || list[2].is_default);
    // Without a default no entry is moved to the front, and the list starts with a, the first
    // device added.
    f.audio->set_default(std::nullopt);
    list = list_input_devices(*f.context);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "pulse:a");
    // A failed enumeration isn't passed on as an error: the caller gets an empty list.
    f.audio->fail_enumeration(platform::AudioError{platform::AudioErrorKind::host_unavailable, std::nullopt});
    EXPECT_TRUE(list_input_devices(*f.context).empty());
}

TEST(Standby, TakenOverWhenItFitsAndDroppedWhenNot) {
    // Declared before the fixture and so destroyed after it, which keeps the log capture in place
    // while the fixture is torn down.
    testing::LogCapture logs;
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "A"));
    f.audio->add_device(fake_mic("b", "B"));
    f.audio->set_default("a");
    ASSERT_TRUE(prepare_standby_input(*f.context, std::nullopt));
    EXPECT_EQ(f.audio->builds(), 1);
    // Fits: the recording plays the prepared stream, no new build.
    auto record = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r1", record)));
    // Still one: a second build would mean that the standby was passed over.
    EXPECT_EQ(f.audio->builds(), 1);
    f.audio->push(std::vector<float>(160, 0.5f));
    ASSERT_TRUE(stop_capture(*f.service, "r1"));
    {
        std::lock_guard lock(record->mutex);
        EXPECT_EQ(record->samples.size(), 160u);
    }
    // Releasing the input prepared the standby again for the same (default) microphone.
    f.wait_for_standby();
    {
        std::lock_guard lock(f.context->standby_mutex);
        ASSERT_TRUE(f.context->standby);
        // No id was asked for, yet the standby carries the id of the actual default. That is what
        // a later change of the default can be compared with.
        EXPECT_EQ(f.context->standby->microphone_id, "pulse:a");
    }
    // The default moved: the standby is dropped and the new default opens fresh.
    f.audio->set_default("b");
    auto record2 = std::make_shared<SinkRecord>();
    ASSERT_TRUE(start_capture(f.service, f.request("r2", record2)));
    EXPECT_TRUE(logs.contains("[recording] default microphone changed since the standby input was prepared, opening fresh"));
    ASSERT_TRUE(stop_capture(*f.service, "r2"));
    // Without this wait the next start could run before a standby exists, and the log line
    // expected below might not appear.
    f.wait_for_standby();
    // Prepared for the default, asked for a named microphone: another microphone.
    CaptureOptions named;
    named.device_id = "pulse:a";
    ASSERT_TRUE(start_capture(f.service, f.request("r3", std::make_shared<SinkRecord>(), named)));
    EXPECT_TRUE(logs.contains("[recording] standby input was prepared for another microphone, opening fresh"));
    ASSERT_TRUE(stop_capture(*f.service, "r3"));
}

TEST(Standby, NotPreparedForBluetoothNorMissingDevices) {
    FakeCapture f;
    auto headset = fake_mic("bt", "Headset");
    // The bus decides: apart from it, this is a microphone like those in the other tests.
    headset.device.bus = "bluetooth";
    f.audio->add_device(headset);
    f.audio->set_default("bt");
    auto prepared = prepare_standby_input(*f.context, std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "Bluetooth device");
    // A named device that is missing isn't replaced by the default here, unlike in
    // open_fresh_input; otherwise the error would again be the Bluetooth one.
    EXPECT_EQ(prepare_standby_input(*f.context, std::string("pulse:gone")).error(), "device not found");
    std::lock_guard lock(f.context->standby_mutex);
    EXPECT_FALSE(f.context->standby);
}

TEST(Standby, ErrorBeforeTheFirstBufferOpensFresh) {
    testing::LogCapture logs;
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "A"));
    f.audio->set_default("a");
    ASSERT_TRUE(prepare_standby_input(*f.context, std::nullopt));
    // The standby has been built without trouble; the queued failure strikes when the recording
    // tries to play it.
    f.audio->fail_next_plays(platform::AudioError{platform::AudioErrorKind::device_busy, std::string("held")});
    ASSERT_TRUE(start_capture(f.service, f.request("r1", std::make_shared<SinkRecord>())));
    EXPECT_TRUE(logs.contains("[recording] standby input did not start (held), opening fresh"));
    // One build for the standby and one for the fresh input.
    EXPECT_EQ(f.audio->builds(), 2);
    ASSERT_TRUE(stop_capture(*f.service, "r1"));
}

TEST(Prearm, ClaimedWithinItsLifetimeKeepsTheAudioSinceTheHotkey) {
    testing::LogCapture logs;
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "A"));
    f.audio->set_default("a");
    CaptureOptions options;
    prearm_recording(f.service, "act-1", options);
    // The call may return before the device is open, so wait until the stream plays before pushing
    // audio to it.
    ASSERT_TRUE(FakeCapture::eventually([&] { return f.audio->playing_streams() == 1; }));
    prearm_recording(f.service, "act-1", options);  // a second press starts nothing
    EXPECT_EQ(f.audio->builds(), 1);
    // Speech between the hotkey and the recording's start.
    std::vector<float> early(800);
    // Values run from 1 to 800 and skip 0, so the early audio can be told from the zeros pushed
    // after the claim.
    for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<float>(i + 1) / 32768.0f;
    f.audio->push(early);
    auto record = std::make_shared<SinkRecord>();
    auto request = f.request("rec-1", record, options);
    // The claim is made under the same action id as the prearm.
    request.action_id = "act-1";
    auto claimed = claim_prearmed_input(f.service, request);
    // Two answers in one: the outer tells whether there was a prearmed input to take, the inner
    // whether the recording started on it.
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(*claimed);
    f.audio->push(std::vector<float>(800, 0.0f));
    auto take = stop_capture(*f.service, "rec-1");
    ASSERT_TRUE(take);
    // 800 early and 800 later samples make 1600, or 100 ms at 16 kHz: the time before the claim
    // counts towards the take.
    EXPECT_EQ(take->duration_ms, 100u);
    {
        std::lock_guard lock(record->mutex);
        ASSERT_EQ(record->samples.size(), 1600u);
        EXPECT_EQ(record->samples[0], 1);
        EXPECT_EQ(record->samples[799], 800);
    }
    EXPECT_TRUE(logs.contains("t0=hotkey"));
    EXPECT_TRUE(logs.contains(" claim="));
}

TEST(Prearm, UnclaimedClosesAfterItsLifetime) {
    testing::LogCapture logs;
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "A"));
    f.audio->set_default("a");
    // A second service with the fixture's open and release functions but a lifetime of 100 ms,
    // which keeps the wait for the expiry short.
    auto service = std::make_shared<CaptureService>(f.service->open_input, f.service->release_input,
                                                    std::chrono::milliseconds(100));
    // Shares the fixture's context, so the standby prepared on closing can be looked up there.
    service->input_context = f.context;
    prearm_recording(service, "act-1", {});
    ASSERT_TRUE(FakeCapture::eventually([&] { return logs.contains("[recording] prearmed input not claimed, closed"); }));
    // The log line may come before the stream has stopped, so the stop is polled for separately.
    EXPECT_TRUE(FakeCapture::eventually([&] { return f.audio->playing_streams() == 0; }));
    // Closing prepared the standby for the same microphone.
    f.wait_for_standby();
    {
        std::lock_guard lock(f.context->standby_mutex);
        EXPECT_TRUE(f.context->standby);
    }
    // A late claim finds nothing to take and the recording opens fresh.
    auto request = f.request("late", std::make_shared<SinkRecord>());
    request.action_id = "act-1";
    // The action id is the one that was prearmed, so the empty answer comes from the expiry and
    // not from a mismatch.
    EXPECT_FALSE(claim_prearmed_input(service, request));
}

TEST(Prearm, NotStartedWhileARecordingRuns) {
    FakeCapture f;
    f.audio->add_device(fake_mic("a", "A"));
    f.audio->set_default("a");
    ASSERT_TRUE(start_capture(f.service, f.request("r1", std::make_shared<SinkRecord>())));
    // The same call opens an input in the tests above; the running r1 makes the difference.
    prearm_recording(f.service, "act-1", {});
    {
        std::lock_guard lock(f.service->prearm_mutex);
        EXPECT_FALSE(f.service->prearm);
    }
    ASSERT_TRUE(stop_capture(*f.service, "r1"));
}

}  // namespace
}  // namespace qvx::infrastructure::audio
