/*
 * Acts as a sound server in memory: the test scripts devices and errors, and a stream built here
 * receives what the test pushes. The returned stream object owns its StreamState while streams_
 * holds weak references, so dropping the stream ends delivery. Samples arrive only after a
 * successful play(), through callbacks run on the pushing thread. mutex_ guards the script and the
 * counters, a stream's own mutex guards its callbacks and flags, and where both are held mutex_ is
 * taken first.
 */
#include "platform/fake/fake_audio_input.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qvx::platform {

// Shared by the stream object and a push in progress. The push may hold the last reference after
// the stream is gone, so the end of the stream is recorded in alive and not left to the pointer's
// lifetime.
struct FakeAudioInput::StreamState {
    std::mutex mutex;  // held while a callback runs and while the stream is destroyed
    StreamConfig config;
    InputDataCallback on_data;
    InputErrorCallback on_error;
    bool playing = false;
    bool alive = true;
};

namespace {

class FakeStream final : public AudioInputStream {
public:
    FakeStream(std::shared_ptr<FakeAudioInput::StreamState> state, std::function<AudioResult<void>()> on_play)
        : state_(std::move(state)), on_play_(std::move(on_play)) {}
    // Waits for a callback in progress, then drops both callbacks, so none starts after this
    // returns. A callback must not destroy its own stream: it would wait for a mutex that its own
    // thread holds.
    ~FakeStream() override {
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
        state_->playing = false;
        state_->on_data = nullptr;
        state_->on_error = nullptr;
    }
    AudioResult<void> play() override {
        // on_play_ takes and releases mutex_ before the stream's mutex is locked, so the two are
        // not nested here. On a scripted error playing keeps its value.
        auto result = on_play_();
        if (!result) return result;
        std::lock_guard lock(state_->mutex);
        state_->playing = true;
        return {};
    }

private:
    std::shared_ptr<FakeAudioInput::StreamState> state_;
    std::function<AudioResult<void>()> on_play_;
};

// Copies the value's bytes in the machine's own order, so the output is little-endian on a
// little-endian host.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

std::vector<std::uint8_t> encode_fake_samples(const std::vector<float>& samples, SampleFormat format) {
    std::vector<std::uint8_t> out;
    for (float s : samples) {
        // Integer formats scale by half their range, and the upper end then needs a second clamp:
        // as I16, -1.0 gives -32768 and fits, while 1.0 gives 32768 and is cut to 32767.
        const double c = std::clamp(static_cast<double>(s), -1.0, 1.0);
        switch (format) {
            case SampleFormat::I8: append_le(out, static_cast<std::int8_t>(std::clamp(std::lround(c * 128), -128L, 127L))); break;
            case SampleFormat::I16: append_le(out, static_cast<std::int16_t>(std::clamp(std::lround(c * 32768), -32768L, 32767L))); break;
            // The clamp works in double, which holds every 32-bit integer exactly, so 1.0 becomes
            // 2147483648 and is cut to 2147483647 before the narrowing cast.
            case SampleFormat::I32: append_le(out, static_cast<std::int32_t>(std::clamp<double>(std::llround(c * 2147483648.0), -2147483648.0, 2147483647.0))); break;
            // Unsigned formats put silence at mid-range: 0.0 gives 128, 0.5 gives 64 + 128 = 192,
            // and 1.0 gives 256, cut to 255.
            case SampleFormat::U8: append_le(out, static_cast<std::uint8_t>(std::clamp(std::lround(c * 128) + 128, 0L, 255L))); break;
            case SampleFormat::U16: append_le(out, static_cast<std::uint16_t>(std::clamp(std::lround(c * 32768) + 32768, 0L, 65535L))); break;
            case SampleFormat::U32: append_le(out, static_cast<std::uint32_t>(std::clamp<double>(std::llround(c * 2147483648.0) + 2147483648.0, 0.0, 4294967295.0))); break;
            // Floating-point output takes s and not c, so a sample of 1.5 passes through
            // unclamped.
            case SampleFormat::F64: append_le(out, static_cast<double>(s)); break;
            default: append_le(out, s); break;
        }
    }
    return out;
}

}  // namespace

std::optional<AudioDevice> FakeAudioInput::default_input_device() {
    std::lock_guard lock(mutex_);
    // There is no default both when none is set and when the set id matches no device, as after
    // remove_device() on the default.
    if (!default_id_) return std::nullopt;
    for (const auto& d : devices_)
        if (d.device.endpoint_id == *default_id_) {
            // The flag is set on a copy; the stored device, and so the other lookups, keep the
            // value given to add_device().
            AudioDevice device = d.device;
            device.follows_default = true;
            return device;
        }
    return std::nullopt;
}

AudioResult<std::vector<AudioDevice>> FakeAudioInput::capture_endpoints() {
    std::lock_guard lock(mutex_);
    // Counted before the scripted error is checked, so failed enumerations count too.
    ++enumerations_;
    if (enumeration_error_) return tl::unexpected(*enumeration_error_);
    std::vector<AudioDevice> out;
    for (const auto& d : devices_) out.push_back(d.device);
    return out;
}

std::optional<AudioDevice> FakeAudioInput::input_device_by_id(std::string_view endpoint_id) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.device.endpoint_id == endpoint_id) return d.device;
    return std::nullopt;
}

AudioResult<StreamConfig> FakeAudioInput::default_input_config(const AudioDevice& device) {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.device.endpoint_id == device.endpoint_id) {
            // config_error affects this query alone; build_input_stream() does not look at it.
            if (d.config_error) return tl::unexpected(*d.config_error);
            return d.config;
        }
    return tl::unexpected(AudioError{AudioErrorKind::device_not_available, std::nullopt});
}

AudioResult<std::unique_ptr<AudioInputStream>> FakeAudioInput::build_input_stream(const AudioDevice& device,
                                                                                 const StreamConfig& config,
                                                                                 InputDataCallback on_data,
                                                                                 InputErrorCallback on_error) {
    std::lock_guard lock(mutex_);
    // Counts attempts, including those that fail below.
    ++builds_;
    // A scripted error is used up before the device is looked for, so a build on an absent device
    // also consumes one.
    if (!build_errors_.empty()) {
        AudioError e = build_errors_.front();
        build_errors_.pop_front();
        return tl::unexpected(e);
    }
    const bool present = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const auto& d) { return d.device.endpoint_id == device.endpoint_id; });
    if (!present) return tl::unexpected(AudioError{AudioErrorKind::device_not_available, std::nullopt});
    auto state = std::make_shared<StreamState>();
    state->config = config;
    state->on_data = std::move(on_data);
    state->on_error = std::move(on_error);
    // Stored as a weak reference; the stream returned below keeps the state alive.
    streams_.push_back(state);
    // Captures this, so the FakeAudioInput must outlive any play() call on its streams.
    auto on_play = [this]() -> AudioResult<void> {
        std::lock_guard inner(mutex_);
        ++plays_;
        if (!play_errors_.empty()) {
            AudioError e = play_errors_.front();
            play_errors_.pop_front();
            return tl::unexpected(e);
        }
        return {};
    };
    return std::unique_ptr<AudioInputStream>(std::make_unique<FakeStream>(state, on_play));
}

void FakeAudioInput::add_device(FakeAudioDeviceSpec spec) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(spec));
}

void FakeAudioInput::remove_device(const std::string& endpoint_id) {
    std::lock_guard lock(mutex_);
    // Streams already open on the device are left alone and still take pushes; a test that wants
    // them to see the loss calls report_error().
    std::erase_if(devices_, [&](const auto& d) { return d.device.endpoint_id == endpoint_id; });
}

void FakeAudioInput::set_default(std::optional<std::string> endpoint_id) {
    std::lock_guard lock(mutex_);
    default_id_ = std::move(endpoint_id);
}

void FakeAudioInput::fail_enumeration(std::optional<AudioError> error) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(error);
}

void FakeAudioInput::fail_next_builds(AudioError error, int count) {
    std::lock_guard lock(mutex_);
    // Errors queue up behind earlier ones: a call with count 2 and then one with count 1 make the
    // next three builds fail, in that order.
    for (int i = 0; i < count; ++i) build_errors_.push_back(error);
}

void FakeAudioInput::fail_next_plays(AudioError error, int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) play_errors_.push_back(error);
}

// The caller must hold mutex_. Expired entries are skipped but stay in streams_.
std::vector<std::shared_ptr<FakeAudioInput::StreamState>> FakeAudioInput::live_locked() const {
    std::vector<std::shared_ptr<StreamState>> out;
    for (const auto& w : streams_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

int FakeAudioInput::push(const std::vector<float>& samples) {
    std::vector<std::shared_ptr<StreamState>> live;
    {
        // Only the snapshot is taken under mutex_. It is released before the callbacks run,
        // because a callback that asks this object for a device would otherwise lock it twice on
        // one thread.
        std::lock_guard lock(mutex_);
        live = live_locked();
    }
    int n = 0;
    for (auto& s : live) {
        std::lock_guard lock(s->mutex);
        // The stream may have been destroyed between the snapshot and this lock, so its flags are
        // checked again here.
        if (!s->alive || !s->playing || !s->on_data) continue;
        // Encoded per stream, since each may have been built with another format. The bytes live
        // only until the callback returns, so a receiver that needs them later must copy them.
        const auto bytes = encode_fake_samples(samples, s->config.format);
        s->on_data(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        ++n;
    }
    return n;
}

int FakeAudioInput::push_bytes(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::shared_ptr<StreamState>> live;
    {
        std::lock_guard lock(mutex_);
        live = live_locked();
    }
    int n = 0;
    for (auto& s : live) {
        std::lock_guard lock(s->mutex);
        // The same bytes go to each playing stream whatever its format, with no check that they
        // make up whole samples.
        if (!s->alive || !s->playing || !s->on_data) continue;
        s->on_data(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
        ++n;
    }
    return n;
}

int FakeAudioInput::report_error(const AudioError& error) {
    std::vector<std::shared_ptr<StreamState>> live;
    {
        std::lock_guard lock(mutex_);
        live = live_locked();
    }
    int n = 0;
    for (auto& s : live) {
        std::lock_guard lock(s->mutex);
        // playing is not required here, and the error changes no flag: a playing stream still
        // takes later pushes.
        if (!s->alive || !s->on_error) continue;
        s->on_error(error);
        ++n;
    }
    return n;
}

int FakeAudioInput::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}
// Includes plays that failed with a scripted error.
int FakeAudioInput::plays() const {
    std::lock_guard lock(mutex_);
    return plays_;
}
int FakeAudioInput::live_streams() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& s : live_locked()) {
        // Taken inside mutex_; code that needs both locks must keep this order.
        std::lock_guard inner(s->mutex);
        if (s->alive) ++n;
    }
    return n;
}
int FakeAudioInput::playing_streams() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& s : live_locked()) {
        std::lock_guard inner(s->mutex);
        if (s->alive && s->playing) ++n;
    }
    return n;
}
int FakeAudioInput::enumerations() const {
    std::lock_guard lock(mutex_);
    return enumerations_;
}

}  // namespace qvx::platform
