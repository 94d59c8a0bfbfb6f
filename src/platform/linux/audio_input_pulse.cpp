/*
 * Captures microphone audio and lists input devices over PulseAudio's asynchronous API, wrapped to
 * look synchronous. A caller locks the loop, starts a request and sleeps in wait_for; a callback
 * on the loop thread stores the result and signals, which wakes the caller. PulseConnection owns
 * such a loop and its context; PulseAudioInput keeps one for queries, and a PulseStream holds its
 * own for recording. A stream goes from open, which leaves it corked, to play, after which on_read
 * hands fragments to the data callback.
 */
#include "platform/linux/audio_input_pulse.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <pulse/pulseaudio.h>

namespace qvx::platform {

namespace {

// Bounds each single wait, not a whole call: opening a stream waits once for the context and once
// for the stream, so it can take up to about twice this.
constexpr auto kPulseWait = std::chrono::seconds(5);
constexpr std::uint32_t kFragmentMs = 20;

// Maps a PulseAudio error code to the error kind callers act on; a code not listed stays
// backend_specific. The text is the library's own, with `what` in front when given, as in "what:
// text".
AudioError pulse_error(int code, const char* what = nullptr) {
    AudioErrorKind kind = AudioErrorKind::backend_specific;
    switch (code) {
        case PA_ERR_NOENTITY: kind = AudioErrorKind::device_not_available; break;
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY: kind = AudioErrorKind::permission_denied; break;
        case PA_ERR_BUSY: kind = AudioErrorKind::device_busy; break;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED: kind = AudioErrorKind::host_unavailable; break;
        case PA_ERR_INVALID: kind = AudioErrorKind::invalid_argument; break;
        case PA_ERR_NOTSUPPORTED:
        case PA_ERR_NOTIMPLEMENTED: kind = AudioErrorKind::unsupported_operation; break;
        case PA_ERR_TOOLARGE: kind = AudioErrorKind::unsupported_config; break;
        default: break;
    }
    std::string text = pa_strerror(code);
    if (what) text = std::string(what) + ": " + text;
    return AudioError{kind, text};
}

// What a PulseAudio sample format is read as, and the format asked of the server for it
// (the server converts what is not one of the native little-endian forms).
SampleFormat pulse_reported_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE: return SampleFormat::I16;
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return SampleFormat::I32;
        // Formats without a case, such as packed 24-bit or A-law, are reported as float. A stream
        // opened with that config then asks for 32-bit float, and the server converts.
        default: return SampleFormat::F32;
    }
}

// An empty result means the format can't be recorded here; open() turns it into unsupported_config
// before it connects to anything.
std::optional<pa_sample_format_t> pulse_request_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16LE;
        case SampleFormat::I32: return PA_SAMPLE_S32LE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
        default: return std::nullopt;
    }
}

// A threaded main loop with one connected context.
class PulseConnection {
public:
    ~PulseConnection() { close(); }

    // Builds the loop and context, then blocks until the server accepts, refuses or the wait runs
    // out. An early return leaves what was already made in loop_ and context_, and close() frees
    // it from there.
    AudioResult<void> connect(const char* thread_name) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return tl::unexpected(AudioError{AudioErrorKind::resource_exhausted, std::nullopt});
        pa_threaded_mainloop_set_name(loop_, thread_name);
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvalentix");
        pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quorvalentix", props);
        pa_proplist_free(props);
        if (!context_) return tl::unexpected(AudioError{AudioErrorKind::resource_exhausted, std::nullopt});
        // Set before the loop thread starts, so no lock is needed yet. The callback's signal is
        // what wakes the wait below when the state changes.
        pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
        if (pa_threaded_mainloop_start(loop_) < 0)
            return tl::unexpected(AudioError{AudioErrorKind::resource_exhausted, std::string("audio thread failed")});
        lock();
        // With NOAUTOSPAWN a missing server is an error; the library does not start one.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            const int code = pa_context_errno(context_);
            unlock();
            return tl::unexpected(pulse_error(code));
        }
        // Ends on failure as well as on success, so a refused connection returns at once and does
        // not use up the full wait.
        const bool waited = wait_for([&] {
            const auto s = pa_context_get_state(context_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        // State and error code are read together before unlocking, since the loop thread may
        // change both afterwards.
        const auto state = pa_context_get_state(context_);
        const int code = pa_context_errno(context_);
        unlock();
        if (!waited) return tl::unexpected(AudioError{AudioErrorKind::host_unavailable, std::string("sound server did not answer")});
        // A context can end with no error code set. The fallback maps to host_unavailable, so the
        // caller never gets an error that reads as success.
        if (state != PA_CONTEXT_READY) return tl::unexpected(pulse_error(code ? code : PA_ERR_CONNECTIONREFUSED));
        return {};
    }

    // Must not be called from the loop's own thread, because it takes the loop lock.
    bool ready() {
        if (!context_) return false;
        lock();
        const bool ok = pa_context_get_state(context_) == PA_CONTEXT_READY;
        unlock();
        return ok;
    }

    // Can be called repeatedly: loop_ is null after the first call, so the destructor's call then
    // does nothing.
    void close() {
        if (!loop_) return;
        // Stopping a threaded loop joins its thread, which that thread can't do to itself.
        if (pa_threaded_mainloop_in_thread(loop_)) {
            // Destroyed from its own callback: finish on another thread.
            pa_threaded_mainloop* loop = loop_;
            pa_context* context = context_;
            // Cleared before the hand-over, so the new thread is the sole owner of both objects
            // and a later close() leaves them alone.
            loop_ = nullptr;
            context_ = nullptr;
            std::thread([loop, context] {
                // Waits here until the running callback has returned to the loop and the loop
                // gives up its lock.
                pa_threaded_mainloop_lock(loop);
                if (context) {
                    pa_context_set_state_callback(context, nullptr, nullptr);
                    pa_context_disconnect(context);
                    pa_context_unref(context);
                }
                pa_threaded_mainloop_unlock(loop);
                pa_threaded_mainloop_stop(loop);
                pa_threaded_mainloop_free(loop);
            }).detach();
            return;
        }
        lock();
        if (context_) {
            // Disconnecting changes the context state, which would call back into an object that
            // is being torn down.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        unlock();
        // The loop must be unlocked here: stop waits for the loop thread to end, and that thread
        // needs the lock to get there.
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    // The 0 means the signaller does not wait for the woken thread to confirm.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // Waits (with the loop locked) until `done` holds, at most kPulseWait.
    template <typename F>
    bool wait_for(F done) {
        // One deadline covers all rounds, so frequent signals for other reasons can't stretch the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kPulseWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The wait below sleeps until something signals. Without a timer in each round a
            // silent server would block the caller forever.
            arm_timer(deadline);
            pa_threaded_mainloop_wait(loop_);
        }
        return true;
    }

    // Runs an operation and waits for it to finish (loop locked).
    bool wait_operation(pa_operation* op) {
        // A null operation means the request could not be sent; it gives false, the same as a
        // timeout.
        if (!op) return false;
        const bool done = wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        // Callers pass pointers to their own stack as callback data. Cancelling keeps the callback
        // from running after the caller has returned and writing to a dead frame.
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    // A context failure after the connection came up (the server went away).
    std::function<void(int code)> on_lost;

private:
    // A wake-up so a wait never outlasts its deadline.
    void arm_timer(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        // Sleeps between 1 and 100 ms at a time. With 5 s left the step is 100000 microseconds,
        // and with 250 microseconds left it is 1000, so the deadline can be passed by about a
        // millisecond but the loop never spins.
        const auto step = std::min<std::int64_t>(std::max<std::int64_t>(left.count(), 1000), 100000);
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(step));
        api->time_new(api, &tv, &PulseConnection::on_timer, this);
    }
    static void on_timer(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
        // Each timer fires once and frees itself, so wait_for keeps no handle to it.
        api->time_free(e);
        static_cast<PulseConnection*>(self)->signal();
    }
    static void on_context_state(pa_context* c, void* self) {
        auto* me = static_cast<PulseConnection*>(self);
        const auto state = pa_context_get_state(c);
        if (state == PA_CONTEXT_READY) me->was_ready_ = true;
        // Failures before the first READY are returned by connect(). Only later ones go to
        // on_lost, which runs on the loop thread with the loop locked, so it must not lock the
        // loop or wait on it.
        if (!PA_CONTEXT_IS_GOOD(state) && me->was_ready_ && me->on_lost) me->on_lost(pa_context_errno(c));
        me->signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool was_ready_ = false;
};

// One source as the server reported it. monitor marks a source that records what a sink plays;
// such rows are filtered out of the device results.
struct SourceRow {
    AudioDevice device;
    pa_sample_spec spec{};
    bool monitor = false;
};

// Copies the strings, because the info struct is valid only during the callback. A missing or
// empty description falls back to the source name, so the device has a label whenever it has a
// name.
AudioDevice pulse_device_of(const pa_source_info* info) {
    AudioDevice d;
    d.endpoint_id = info->name ? info->name : "";
    d.name = info->description && *info->description ? info->description : d.endpoint_id;
    if (const char* bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS)) d.bus = bus;
    return d;
}

class PulseStream final : public AudioInputStream {
public:
    PulseStream(InputDataCallback on_data, InputErrorCallback on_error)
        : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    // May run on the loop thread, when the owner drops the stream inside a callback. The order
    // matters: callbacks off, stream released, handlers cleared, and only then the connection
    // closed, because the stream depends on the context.
    ~PulseStream() override {
        if (!connection_.loop()) return;
        const bool own_thread = pa_threaded_mainloop_in_thread(connection_.loop());
        // Inside a callback the loop thread already holds the lock, and PulseAudio forbids taking
        // it there again.
        if (!own_thread) connection_.lock();
        if (stream_) {
            // Detached before the disconnect, whose state change would otherwise be reported as a
            // lost device.
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_set_moved_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        connection_.on_lost = nullptr;
        on_data_ = nullptr;
        on_error_ = nullptr;
        // Released before close(), which stops the loop and so needs it unlocked.
        if (!own_thread) connection_.unlock();
        connection_.close();
    }

    // Connects, creates the record stream and waits until it is ready, leaving it paused for
    // play(). On failure the pieces made so far stay in the members, and the destructor releases
    // them.
    AudioResult<void> open(const AudioDevice& device, const StreamConfig& config) {
        const auto format = pulse_request_format(config.format);
        if (!format) return tl::unexpected(AudioError{AudioErrorKind::unsupported_config, std::nullopt});
        if (auto connected = connection_.connect("qvlx-audio-in"); !connected) return connected;
        connection_.on_lost = [this](int code) { report(pulse_error(code)); };
        pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        // Rejects a rate or channel count outside PulseAudio's limits, zero included, before a
        // stream is made from it.
        if (!pa_sample_spec_valid(&spec)) return tl::unexpected(AudioError{AudioErrorKind::unsupported_config, std::nullopt});
        connection_.lock();
        stream_ = pa_stream_new(connection_.context(), "Microphone", &spec, nullptr);
        if (!stream_) {
            const int code = pa_context_errno(connection_.context());
            connection_.unlock();
            return tl::unexpected(pulse_error(code));
        }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
        pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. tlength, prebuf and minreq matter for
        // playback only; recording uses maxlength and fragsize.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // The fragment size sets how much audio arrives at a time. For 48000 Hz mono I16, 20 ms is
        // 960 frames of 2 bytes, so 1920 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
        // START_CORKED holds audio back until play(), so no data reaches the callback while open()
        // is still running. ADJUST_LATENCY lets the server set the device latency to suit the
        // fragment size.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        // A chosen microphone stays on that device (its loss ends the stream); the
        // default one moves with the server's default source.
        if (!device.follows_default) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        // A null name asks the server for its default source.
        const char* source = device.follows_default ? nullptr : device.endpoint_id.c_str();
        if (pa_stream_connect_record(stream_, source, &attr, flags) < 0) {
            const int code = pa_context_errno(connection_.context());
            connection_.unlock();
            return tl::unexpected(pulse_error(code));
        }
        const bool waited = connection_.wait_for([&] {
            const auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        const auto state = pa_stream_get_state(stream_);
        const int code = pa_context_errno(connection_.context());
        // Set under the lock, so on_state either sees a stream that is still opening, whose
        // failure is returned below, or an open one, whose failure it reports.
        if (state == PA_STREAM_READY) connected_ = true;
        connection_.unlock();
        if (!waited) return tl::unexpected(AudioError{AudioErrorKind::host_unavailable, std::string("sound server did not answer")});
        // With no error code set, the fallback maps to device_not_available.
        if (state != PA_STREAM_READY) return tl::unexpected(pulse_error(code ? code : PA_ERR_NOENTITY));
        return {};
    }

    // Starts the flow of audio by uncorking the stream and waits for the server's answer. It
    // blocks on the loop, so it can't be called from the stream's own callbacks.
    AudioResult<void> play() override {
        connection_.lock();
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            connection_.unlock();
            return tl::unexpected(AudioError{AudioErrorKind::device_not_available, std::nullopt});
        }
        // Stays -1 unless the callback runs; only 1 counts as success.
        int success = -1;
        struct Done {
            int* success;
            PulseConnection* connection;
        } done{&success, &connection_};
        // The 0 means uncork. The lambda captures nothing, as a C callback requires, and reaches
        // its results through `done`, which stays alive because this frame waits or cancels.
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream*, int ok, void* p) {
                auto* d = static_cast<Done*>(p);
                *d->success = ok;
                d->connection->signal();
            },
            &done);
        const bool finished = connection_.wait_operation(op);
        const int code = pa_context_errno(connection_.context());
        connection_.unlock();
        if (!finished) return tl::unexpected(AudioError{AudioErrorKind::host_unavailable, std::string("sound server did not answer")});
        if (success != 1) return tl::unexpected(pulse_error(code));
        return {};
    }

private:
    // Runs on the loop thread with the loop locked, so a slow error handler also holds up audio
    // delivery.
    void report(const AudioError& error) {
        if (on_error_) on_error_(error);
    }
    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        const auto state = pa_stream_get_state(s);
        // failed_ limits this callback to one report. It does not cover overflow, a move or a lost
        // connection, so a handler may still be called several times over a stream's life.
        if (state == PA_STREAM_FAILED && me->connected_ && !me->failed_) {
            me->failed_ = true;
            const int code = pa_context_errno(pa_stream_get_context(s));
            AudioError e{AudioErrorKind::device_not_available, std::string(pa_strerror(code))};
            me->report(e);
        } else if (state == PA_STREAM_TERMINATED && me->connected_ && !me->failed_) {
            // The server ended the stream: its source is gone.
            me->failed_ = true;
            me->report(AudioError{AudioErrorKind::device_not_available, std::nullopt});
        }
        me->connection_.signal();
    }
    static void on_read(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        // Drains everything buffered, as one notification may cover several fragments.
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0) return;
            // An empty buffer must not be dropped, so this leaves before pa_stream_drop.
            if (n == 0) return;
            // Null data with a non-zero size is a hole in the recording; it is dropped and the
            // handler gets nothing for it. The span is valid only until the drop below, so a
            // handler must copy what it keeps.
            if (data && me->on_data_) me->on_data_(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n));
            pa_stream_drop(s);
        }
    }
    static void on_overflow(pa_stream*, void* self) {
        // Audio was lost because the buffer filled up. The stream goes on, so failed_ is left
        // alone.
        static_cast<PulseStream*>(self)->report(AudioError{AudioErrorKind::xrun, std::nullopt});
    }
    static void on_moved(pa_stream*, void* self) {
        // The stream now records from another source and carries on; this tells the owner, not
        // that capture has ended.
        static_cast<PulseStream*>(self)->report(AudioError{AudioErrorKind::route_changed, std::nullopt});
    }

    PulseConnection connection_;
    pa_stream* stream_ = nullptr;
    InputDataCallback on_data_;
    InputErrorCallback on_error_;
    bool connected_ = false;
    bool failed_ = false;
};

// Answers device queries one at a time over a connection kept between calls. Streams don't use
// that connection, so a long recording never blocks a query.
class PulseAudioInput final : public AudioInput {
public:
    std::string_view host_name() const override { return "pulse"; }

    // Asks for the default source's name, then for that source's details. Any failure gives an
    // empty result, and so does a default that is a monitor.
    std::optional<AudioDevice> default_input_device() override {
        std::lock_guard guard(mutex_);
        auto connection = shared();
        if (!connection) return std::nullopt;
        auto name = default_source_name(**connection);
        if (!name) return std::nullopt;
        auto row = source_by_name(**connection, *name);
        if (!row || row->monitor) return std::nullopt;
        // Makes open() pass no source name and leave out DONT_MOVE, so the stream follows later
        // changes of the default.
        row->device.follows_default = true;
        return row->device;
    }

    AudioResult<std::vector<AudioDevice>> capture_endpoints() override {
        std::lock_guard guard(mutex_);
        auto connection = shared();
        if (!connection) return tl::unexpected(connection.error());
        auto rows = all_sources(**connection);
        if (!rows) return tl::unexpected(rows.error());
        std::vector<AudioDevice> out;
        for (auto& row : *rows)
            if (!row.monitor) out.push_back(std::move(row.device));
        return out;
    }

    std::optional<AudioDevice> input_device_by_id(std::string_view endpoint_id) override {
        std::lock_guard guard(mutex_);
        auto connection = shared();
        if (!connection) return std::nullopt;
        auto row = source_by_name(**connection, std::string(endpoint_id));
        // The server also resolves special names: "@DEFAULT_SOURCE@" finds a source whose real
        // name differs. Comparing the ids accepts exact names only.
        if (!row || row->monitor || row->device.endpoint_id != endpoint_id) return std::nullopt;
        return row->device;
    }

    // Reports the source's own rate, channels and format, so that recording with this config needs
    // as little conversion as possible.
    AudioResult<StreamConfig> default_input_config(const AudioDevice& device) override {
        std::lock_guard guard(mutex_);
        auto connection = shared();
        if (!connection) return tl::unexpected(connection.error());
        auto row = source_by_name(**connection, device.endpoint_id);
        if (!row) return tl::unexpected(AudioError{AudioErrorKind::device_not_available, std::nullopt});
        StreamConfig config;
        config.channels = row->spec.channels;
        config.sample_rate = row->spec.rate;
        config.format = pulse_reported_format(row->spec.format);
        return config;
    }

    // Takes no lock, since the stream brings its own connection. The stream is returned paused,
    // and a failed open destroys it here.
    AudioResult<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                     const StreamConfig& config,
                                                                     InputDataCallback on_data,
                                                                     InputErrorCallback on_error) override {
        auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error));
        if (auto opened = stream->open(device, config); !opened) return tl::unexpected(opened.error());
        return std::unique_ptr<AudioInputStream>(std::move(stream));
    }

private:
    // Call with mutex_ held. A connection that is no longer ready is closed and replaced, so a
    // query after a server restart works again. A failed attempt leaves connection_ empty, and the
    // next query tries afresh.
    AudioResult<PulseConnection*> shared() {
        if (connection_ && connection_->ready()) return connection_.get();
        connection_.reset();
        auto fresh = std::make_unique<PulseConnection>();
        if (auto connected = fresh->connect("qvlx-audio-list"); !connected) return tl::unexpected(connected.error());
        connection_ = std::move(fresh);
        return connection_.get();
    }

    static std::optional<std::string> default_source_name(PulseConnection& c) {
        struct Query {
            PulseConnection* c;
            std::optional<std::string> name;
        } q{&c, std::nullopt};
        c.lock();
        pa_operation* op = pa_context_get_server_info(
            c.context(),
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* q = static_cast<Query*>(p);
                if (info && info->default_source_name) q->name = info->default_source_name;
                q->c->signal();
            },
            &q);
        // The result is ignored because a timeout or failure leaves the name empty, which says the
        // same.
        c.wait_operation(op);
        c.unlock();
        return q.name;
    }

    static std::optional<SourceRow> source_by_name(PulseConnection& c, const std::string& name) {
        struct Query {
            PulseConnection* c;
            std::optional<SourceRow> row;
        } q{&c, std::nullopt};
        c.lock();
        pa_operation* op = pa_context_get_source_info_by_name(
            c.context(), name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
                auto* q = static_cast<Query*>(p);
                // The callback runs once per source with eol 0 and then once more with eol
                // non-zero and no info. That last call must not overwrite the row; an unknown name
                // brings only a negative eol, so the row stays empty.
                if (info && eol == 0) q->row = SourceRow{pulse_device_of(info), info->sample_spec,
                                                         info->monitor_of_sink != PA_INVALID_INDEX};
                q->c->signal();
            },
            &q);
        c.wait_operation(op);
        c.unlock();
        return q.row;
    }

    static AudioResult<std::vector<SourceRow>> all_sources(PulseConnection& c) {
        struct Query {
            PulseConnection* c;
            std::vector<SourceRow> rows;
            bool failed = false;
        } q{&c, {}};
        c.lock();
        pa_operation* op = pa_context_get_source_info_list(
            c.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
                auto* q = static_cast<Query*>(p);
                // A negative eol means the listing failed, which keeps an error apart from a
                // machine with no sources.
                if (eol < 0) q->failed = true;
                if (info && eol == 0)
                    q->rows.push_back(
                        SourceRow{pulse_device_of(info), info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX});
                q->c->signal();
            },
            &q);
        const bool done = c.wait_operation(op);
        const int code = pa_context_errno(c.context());
        c.unlock();
        // wait_operation has already released op, so it is only compared with null here: a request
        // never sent is told apart from one that timed out.
        if (!op) return tl::unexpected(pulse_error(code));
        if (!done) return tl::unexpected(AudioError{AudioErrorKind::host_unavailable, std::string("sound server did not answer")});
        if (q.failed) return tl::unexpected(pulse_error(code));
        return q.rows;
    }

    // Guards connection_ and is held through a whole query, so no other thread can replace the
    // connection in the middle.
    std::mutex mutex_;
    std::unique_ptr<PulseConnection> connection_;
};

}  // namespace

// Doesn't contact the server; the first query or stream does, and reports a missing one.
std::shared_ptr<AudioInput> make_pulse_audio_input() { return std::make_shared<PulseAudioInput>(); }

}  // namespace qvx::platform
