/*
 * Puts content on the X11 clipboard and primary selections, serves it to other programs and reads
 * theirs, using one display connection, one hidden window and one owner thread. Work that touches
 * X or the owned content is queued as a job for that thread, and the caller waits for the result.
 * The thread alternates between X events and jobs and sleeps in poll between them. A write
 * prepares the served bytes first and then takes the selection; later requests are answered from
 * that stored copy. A read waits in a nested event loop that still handles other events, so
 * serving goes on meanwhile.
 */
#include "platform/linux/clipboard_x11.hpp"

#include "platform/clipboard_watch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/linux/x11_errors.hpp"

namespace qvx::platform::linux_x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReadProperties = 8;  // rotating, so a late answer to a timed-out read is never taken for the next
constexpr auto kIncrStale = 5s;     // an INCR transfer without progress for this long is dropped
// The most one read takes from another program: an INCR sender may go on for ever.
constexpr std::size_t kMaxReadBytes = 256u * 1024 * 1024;

// The index into owned_, owns_ and served_: 0 is the clipboard, 1 the primary selection.
int selection_index(Selection s) { return s == Selection::Clipboard ? 0 : 1; }

// Interned once in the constructor, so that later code compares numbers instead of asking the
// server for names.
struct Atoms {
    Atom clipboard, primary, targets, timestamp, multiple, utf8, text_plain_utf8, string, text, html, png, uri_list,
        gnome_files, kde_hint, owner_mark, incr, atom_pair, clipboard_manager, save_targets, time_prop;
    Atom read_props[kReadProperties];
};

// One INCR transfer to a requestor: the chunks go out as it deletes the property.
struct IncrSend {
    Window requestor;
    Atom property;
    Atom type;
    // Shared with the owned content, so a running transfer keeps its bytes when a new write or a
    // clear replaces that content.
    std::shared_ptr<const std::string> data;
    // Bytes already sent; it equals the data size when only the closing empty chunk is left.
    std::size_t offset = 0;
    int selection = 0;
    Clock::time_point last_progress;
};

// What we hold of one selection.
struct Owned {
    bool active = false;
    // Server time at which the selection was taken. Requests and clears dated before it are stale;
    // CurrentTime means the time is unknown and turns those checks off.
    Time since = CurrentTime;
    ClipboardContent content;
    // The served bytes per target, built once at the write.
    std::map<Atom, std::shared_ptr<const std::string>> data;
    // The answer to TARGETS. It also lists TARGETS and TIMESTAMP themselves, which have no entry
    // in data because serve() builds their answers.
    std::vector<Atom> targets;
};

// Owns the display and closes it at the end. XFixes notices are requested for the clipboard only,
// so the change count and the listener do not cover the primary selection.
class X11Clipboard final : public Clipboard, public ClipboardWatch {
public:
    X11Clipboard(Display* display, X11ClipboardOptions options) : dpy_(display), options_(options) {
        auto atom = [&](const char* name) { return XInternAtom(dpy_, name, False); };
        a_.clipboard = atom("CLIPBOARD");
        a_.primary = XA_PRIMARY;
        a_.targets = atom("TARGETS");
        a_.timestamp = atom("TIMESTAMP");
        a_.multiple = atom("MULTIPLE");
        a_.utf8 = atom("UTF8_STRING");
        a_.text_plain_utf8 = atom("text/plain;charset=utf-8");
        a_.string = XA_STRING;
        a_.text = atom("TEXT");
        a_.html = atom("text/html");
        a_.png = atom("image/png");
        a_.uri_list = atom("text/uri-list");
        a_.gnome_files = atom("x-special/gnome-copied-files");
        a_.kde_hint = atom("x-kde-passwordManagerHint");
        a_.owner_mark = atom("x-quorvalentix-owner");
        a_.incr = atom("INCR");
        a_.atom_pair = atom("ATOM_PAIR");
        a_.clipboard_manager = atom("CLIPBOARD_MANAGER");
        a_.save_targets = atom("SAVE_TARGETS");
        a_.time_prop = atom("QVX_TIME");
        for (int i = 0; i < kReadProperties; ++i)
            a_.read_props[i] = atom(("QVX_SEL_" + std::to_string(i)).c_str());
        // Never mapped: the window exists only to own selections and to receive properties and
        // events.
        win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
        // server_time() and reads in pieces both wait for PropertyNotify on this window, which
        // arrives only with this mask.
        XSelectInput(dpy_, win_, PropertyChangeMask);
        int error_base = 0;
        if (XFixesQueryExtension(dpy_, &xfixes_event_, &error_base)) {
            // A change is a new owner, the destruction of the owner's window or the end of the
            // owner's connection.
            XFixesSelectSelectionInput(dpy_, win_, a_.clipboard, XFixesSetSelectionOwnerNotifyMask |
                                                                     XFixesSelectionWindowDestroyNotifyMask |
                                                                     XFixesSelectionClientCloseNotifyMask);
            has_xfixes_ = true;
        }
        XSync(dpy_, False);
        // Non-blocking at both ends: poke() must not hang on a full pipe, and the draining read in
        // run() must stop when the pipe is empty. Without a pipe the loop falls back to waking
        // once a second.
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
        // Started in the body, not in the initializer list, because run() uses members that are
        // declared after thread_.
        thread_ = std::thread([this] { run(); });
    }

    ~X11Clipboard() override {
        // The hand-over comes first because the manager fetches the content from us during it,
        // which needs a working event loop. The window and the display may go only after the join,
        // when the thread no longer uses them.
        call([this] { hand_over_locked(); });
        stop_ = true;
        poke();
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(dpy_, win_);
        close_display(dpy_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    Result<void> write(Selection selection, const ClipboardContent& content) override {
        if (!content.text && !content.html && !content.png && content.files.empty())
            return fail("nothing to put on the clipboard");
        // The job refers to the caller's arguments, which is fine because call() returns only
        // after the job has run.
        return call([&]() -> Result<void> { return take(selection_index(selection), content); });
    }

    Result<void> clear(Selection selection) override {
        return call([&]() -> Result<void> {
            const int i = selection_index(selection);
            const Atom sel = i == 0 ? a_.clipboard : a_.primary;
            // Given up only while still ours. The old timestamp matters too: the server ignores a
            // request older than the last ownership change, so a program that takes the selection
            // between the two calls keeps it.
            if (XGetSelectionOwner(dpy_, sel) == win_) XSetSelectionOwner(dpy_, sel, None, owned_[i].since);
            owned_[i] = Owned{};
            owns_[i] = false;
            // Handles the notice of our own change before returning, so the change count has
            // normally moved when the caller looks.
            settle();
            return ok();
        });
    }

    ClipboardData read(Selection selection, ClipboardFormat format) override {
        return call([&] { return read_on_thread(selection_index(selection), format); });
    }

    // Reads an atomic copy of the ownership state, so it does not wait for a job on the owner
    // thread.
    bool owns(Selection selection) override { return owns_[selection_index(selection)]; }

    std::uint64_t change_count() override { return changes_; }

    // The caller passes a count it read earlier. If a change came in between, the condition is
    // already true and the call returns at once, so no change is missed. False means the timeout
    // passed.
    bool wait_for_change(std::uint64_t since, std::chrono::milliseconds timeout) override {
        std::unique_lock lock(wait_mutex_);
        return wait_cv_.wait_for(lock, timeout, [&] { return changes_ != since; });
    }

    std::uint64_t requests_served(Selection selection) override { return served_[selection_index(selection)]; }

    // Only delivered data counts. Refusals and answers to TARGETS or TIMESTAMP leave the count
    // alone, and a transfer in pieces counts once, at its closing empty chunk.
    bool wait_for_request(Selection selection, std::uint64_t since, std::chrono::milliseconds timeout) override {
        const int i = selection_index(selection);
        std::unique_lock lock(wait_mutex_);
        return wait_cv_.wait_for(lock, timeout, [&] { return served_[i] != since; });
    }

    void hand_over_to_manager() override {
        call([this] { hand_over_locked(); });
    }

    void set_change_listener(std::function<void()> listener) override {
        // The mutex is also held while the listener runs, so replacing it waits for a call in
        // progress to end.
        std::lock_guard lock(listener_mutex_);
        listener_ = std::move(listener);
    }

    // For our own content the stored flag decides, and an empty clipboard is not secret. For
    // another owner the hint must be among the offered targets and its value must be "secret".
    bool marked_secret() override {
        return call([&] {
            if (owned_[0].active) return owned_[0].content.exclude_from_history;
            if (XGetSelectionOwner(dpy_, a_.clipboard) == None) return false;
            auto offered = convert(a_.clipboard, a_.targets, options_.read_timeout);
            // An owner too slow to say what it offers, or one that refuses to (an owner that lost
            // the clipboard while we asked), may be a password manager: in doubt, secret.
            if (offered.status != ReadStatus::Ok) return true;
            bool listed = false;
            // Xlib hands over 32-bit property items as longs, so the step is sizeof(long): on a
            // 64-bit machine 24 bytes are three atoms. memcpy avoids any alignment demand on the
            // byte string.
            for (std::size_t k = 0; k + sizeof(long) <= offered.bytes.size(); k += sizeof(long)) {
                long value = 0;
                std::memcpy(&value, offered.bytes.data() + k, sizeof value);
                listed = listed || static_cast<Atom>(value) == a_.kde_hint;
            }
            if (!listed) return false;
            auto hint = convert(a_.clipboard, a_.kde_hint, options_.read_timeout);
            // A hint that is offered but cannot be read counts as secret too.
            return hint.status != ReadStatus::Ok || hint.bytes == "secret";
        });
    }

private:
    // ---- running work on the owner thread ----
    template <class F>
    auto call(F&& f) -> decltype(f()) {
        using R = decltype(f());
        // On the owner thread the work runs at once; queued, it would wait for the very thread
        // that is waiting.
        if (std::this_thread::get_id() == thread_.get_id() || stop_) return f();
        std::packaged_task<R()> task(std::forward<F>(f));
        auto future = task.get_future();
        {
            std::lock_guard lock(jobs_mutex_);
            // Only a reference is queued, as a packaged_task cannot be copied into a
            // std::function. The task lives on this stack until get() returns, and an exception
            // thrown by the work reaches the caller through the future.
            jobs_.emplace_back([&task] { task(); });
        }
        poke();
        return future.get();
    }

    // A failed write may be ignored: when the pipe is full, the bytes already in it will wake the
    // thread.
    void poke() {
        if (wake_[1] >= 0) {
            const char byte = 1;
            (void)!::write(wake_[1], &byte, 1);
        }
    }

    void run() {
        const int xfd = ConnectionNumber(dpy_);
        while (!stop_) {
            drain_events();
            run_jobs();
            if (stop_) break;
            expire_stale_transfers();
            XFlush(dpy_);
            // Xlib may already have read events from the socket into its own queue, where poll
            // cannot see them. Sleeping now would leave them waiting.
            if (XPending(dpy_)) continue;
            // Idle, the thread sleeps until X or a job wakes it; only a running
            // INCR transfer (checked for staleness) or a missing wake pipe needs a tick.
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int timeout_ms = !incr_.empty() ? 200 : wake_[0] >= 0 ? -1 : 1000;
            ::poll(fds, wake_[0] >= 0 ? 2 : 1, timeout_ms);
            if (fds[1].revents & POLLIN) {
                char buf[64];
                // Many pokes collapse into one wake-up. The pipe is emptied before the next round
                // runs the jobs, so a job queued later leaves a fresh byte and is not slept
                // through.
                while (::read(wake_[0], buf, sizeof buf) > 0) {
                }
            }
        }
        // Jobs queued while the loop was ending still run here; otherwise their callers would stay
        // blocked on their futures.
        run_jobs();
    }

    void run_jobs() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(jobs_mutex_);
                if (jobs_.empty()) return;
                // Taken out under the lock but run without it, so other threads can queue work
                // during a long read.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    void drain_events() {
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            handle(e);
        }
    }

    // Flushes our requests and handles whatever they caused (our own XFixes notice among them).
    void settle() {
        XSync(dpy_, False);
        drain_events();
        take_x_error(dpy_);
    }

    void notify_waiters() {
        std::lock_guard lock(wait_mutex_);
        wait_cv_.notify_all();
    }

    void handle(XEvent& e) {
        if (e.type == SelectionRequest) {
            serve(e.xselectionrequest);
        } else if (e.type == SelectionClear) {
            const int i = e.xselectionclear.selection == a_.clipboard ? 0 : 1;
            // A clear from before the latest take (another owner came and went while we took the
            // selection back) does not end the content put there since.
            const bool stale = owned_[i].since != CurrentTime && e.xselectionclear.time < owned_[i].since;
            if (e.xselectionclear.window == win_ && !stale) {
                owned_[i] = Owned{};
                owns_[i] = false;
            }
        } else if (e.type == PropertyNotify) {
            // A requestor deletes the property once it has taken a chunk, and that asks for the
            // next one. New-value notices, such as those caused by server_time(), need nothing
            // here.
            if (e.xproperty.state == PropertyDelete) incr_step(e.xproperty.window, e.xproperty.atom);
        } else if (has_xfixes_ && e.type == xfixes_event_ + XFixesSelectionNotify) {
            auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
            if (n.selection == a_.clipboard) {
                {
                    // The count is atomic, yet it is raised under the mutex: otherwise the
                    // notification could fall between a waiter's test of the count and its going
                    // to sleep, and be lost.
                    std::lock_guard lock(wait_mutex_);
                    ++changes_;
                }
                wait_cv_.notify_all();
                std::lock_guard lock(listener_mutex_);
                // Runs on the owner thread with listener_mutex_ held. The listener must not set a
                // listener or start work that handles another change notice, since the mutex is
                // not recursive.
                if (listener_) listener_();
            }
        }
    }

    // A server timestamp, from a zero-length append to our own window's property.
    Time server_time() {
        XChangeProperty(dpy_, win_, a_.time_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy_);
        const auto deadline = Clock::now() + 1s;
        while (Clock::now() < deadline) {
            XEvent e;
            while (XPending(dpy_)) {
                XNextEvent(dpy_, &e);
                if (e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == a_.time_prop)
                    return e.xproperty.time;
                // XNextEvent has already removed the event from the queue, so it must be handled
                // here or it would be lost.
                handle(e);
            }
            wait_readable(50ms);
        }
        // No answer within a second: the take goes ahead without a known time, and the age checks
        // are skipped for it.
        return CurrentTime;
    }

    void wait_readable(std::chrono::milliseconds timeout) {
        // Requests still in Xlib's buffer would not reach the server while we sleep, and their
        // answers would never come.
        XFlush(dpy_);
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    }

    // ---- owning ----
    Result<void> take(int i, const ClipboardContent& content) {
        Owned o;
        o.active = true;
        o.content = content;
        auto put = [&](Atom target, std::string bytes) {
            o.data[target] = std::make_shared<const std::string>(std::move(bytes));
            o.targets.push_back(target);
        };
        o.targets = {a_.targets, a_.timestamp};
        if (content.text) {
            auto text = std::make_shared<const std::string>(*content.text);
            // The three UTF-8 targets share one copy of the text.
            for (Atom t : {a_.utf8, a_.text_plain_utf8, a_.text}) {
                o.data[t] = text;
                o.targets.push_back(t);
            }
            // STRING is defined as Latin-1, so it needs bytes of its own: "é€" is served as 0xE9
            // followed by '?'.
            put(a_.string, utf8_to_latin1(*content.text));
        }
        if (content.html) put(a_.html, *content.html);
        if (content.png) put(a_.png, *content.png);
        if (!content.files.empty()) {
            put(a_.uri_list, file_uri_list(content.files));
            std::string gnome = "copy";
            for (const auto& line : parse_lines(file_uri_list(content.files))) gnome += "\n" + line;
            put(a_.gnome_files, gnome);
        }
        // The same target and value that marked_secret() looks for in other programs' content.
        if (content.exclude_from_history) put(a_.kde_hint, "secret");
        put(a_.owner_mark, std::to_string(::getpid()));

        const Atom sel = i == 0 ? a_.clipboard : a_.primary;
        // Events are handled during this wait, and requests among them are still served from the
        // previous content, because owned_ has not been replaced yet.
        o.since = server_time();
        // In place before the selection is taken: the requests that other programs send at
        // once (a clipboard manager, a history asking for the secret hint) are served while
        // the ownership settles, and must get the new content, never a refusal.
        owned_[i] = std::move(o);
        owns_[i] = true;
        XSetSelectionOwner(dpy_, sel, win_, owned_[i].since);
        settle();
        // XSetSelectionOwner reports no failure, so the owner is read back. If another program
        // holds the selection by now, the content put in place above is withdrawn.
        if (XGetSelectionOwner(dpy_, sel) != win_) {
            owned_[i] = Owned{};
            owns_[i] = false;
            return fail("could not take the clipboard");
        }
        return ok();
    }

    // Splits at line feeds, strips one CR from each line and drops empty lines, so the CR LF list
    // from file_uri_list() yields one entry per path.
    static std::vector<std::string> parse_lines(const std::string& body) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < body.size()) {
            auto end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            std::string line = body.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) out.push_back(line);
            start = end + 1;
        }
        return out;
    }

    // The server states its limit in units of four bytes. Half of it is used, which leaves room
    // for the request header, and never more than 1 MiB: 65535 units give 131070 bytes. The
    // extended limit is 0 when the server lacks big requests, and then the basic one applies.
    std::size_t chunk_max() const {
        long units = XExtendedMaxRequestSize(dpy_);
        if (units == 0) units = XMaxRequestSize(dpy_);
        return std::min<std::size_t>(static_cast<std::size_t>(units) * 4 / 2, 1u << 20);
    }

    // Selection, target and time are copied from the request so that the requestor can match the
    // answer to it. The property says where the data lies; None means refused.
    void send_notify(const XSelectionRequestEvent& r, Atom property) {
        XSelectionEvent ev{};
        ev.type = SelectionNotify;
        ev.display = dpy_;
        ev.requestor = r.requestor;
        ev.selection = r.selection;
        ev.target = r.target;
        ev.property = property;
        ev.time = r.time;
        XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    }

    // Every request gets an answer; one we cannot serve is refused with property None.
    void serve(const XSelectionRequestEvent& r) {
        const int i = r.selection == a_.clipboard ? 0 : (r.selection == a_.primary ? 1 : -1);
        const Atom property = r.property != None ? r.property : r.target;  // obsolete clients send None
        // A request dated before our take was meant for the previous owner's content, so it is
        // refused like one for a selection we do not hold.
        if (i < 0 || !owned_[i].active || r.owner != win_ ||
            (r.time != CurrentTime && owned_[i].since != CurrentTime && r.time < owned_[i].since)) {
            send_notify(r, None);
            take_x_error(dpy_);
            return;
        }
        const Owned& o = owned_[i];
        if (r.target == a_.targets) {
            // Format 32 data goes to Xlib as an array of longs, which is how Atom is stored,
            // whatever the size on the wire.
            XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.targets.data()),
                            static_cast<int>(o.targets.size()));
            send_notify(r, property);
        } else if (r.target == a_.timestamp) {
            long t = static_cast<long>(o.since);
            XChangeProperty(dpy_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
            send_notify(r, property);
        } else if (auto it = o.data.find(r.target); it != o.data.end()) {
            const auto& data = it->second;
            // TEXT leaves the encoding to the owner, so the reply names the actual type,
            // UTF8_STRING.
            const Atom type = r.target == a_.text ? a_.utf8 : r.target;
            if (data->size() > chunk_max()) {
                // Must be in force before the notify goes out: the requestor may delete the
                // property at once, and a missed deletion would stall the transfer.
                XSelectInput(dpy_, r.requestor, PropertyChangeMask);
                long size = static_cast<long>(data->size());
                // The INCR type announces a transfer in pieces and the value gives its size; the
                // bytes themselves follow from incr_step().
                XChangeProperty(dpy_, r.requestor, property, a_.incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                incr_.push_back({r.requestor, property, type, data, 0, i, Clock::now()});
                send_notify(r, property);
            } else {
                XChangeProperty(dpy_, r.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
                send_notify(r, property);
                count_served(i);
            }
        } else {
            send_notify(r, None);
        }
        XFlush(dpy_);
        // An X error, for instance because the requestor's window is gone, also drops any
        // transfers still open to that window.
        if (take_x_error(dpy_)) std::erase_if(incr_, [&](const IncrSend& s) { return s.requestor == r.requestor; });
    }

    void count_served(int i) {
        {
            std::lock_guard lock(wait_mutex_);
            ++served_[i];
        }
        wait_cv_.notify_all();
    }

    // Sends the next chunk after the requestor has deleted the last one. With chunks of 131070
    // bytes, 300000 bytes go out as 131070, 131070, 37860 and then 0.
    void incr_step(Window window, Atom property) {
        for (auto it = incr_.begin(); it != incr_.end(); ++it) {
            if (it->requestor != window || it->property != property) continue;
            const std::size_t n = std::min(chunk_max(), it->data->size() - it->offset);
            XChangeProperty(dpy_, window, property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                            static_cast<int>(n));
            it->offset += n;
            it->last_progress = Clock::now();
            const bool done = n == 0;  // the zero-length chunk ends the transfer
            const int sel = it->selection;
            XFlush(dpy_);
            const bool failed = take_x_error(dpy_) != 0;
            if (done || failed) {
                // The erase invalidates the iterator, so the selection was copied beforehand and
                // the loop is left right after.
                incr_.erase(it);
                if (done) count_served(sel);
            }
            return;
        }
    }

    // A requestor that stops deleting the property would otherwise keep the data in memory and the
    // loop on its 200 ms tick.
    void expire_stale_transfers() {
        const auto now = Clock::now();
        std::erase_if(incr_, [&](const IncrSend& s) { return now - s.last_progress > kIncrStale; });
    }

    // ---- reading ----
    ClipboardData read_on_thread(int i, ClipboardFormat format) {
        // Our own content is read from memory, without asking the server.
        if (owned_[i].active) return read_content(owned_[i].content, format);
        const Atom sel = i == 0 ? a_.clipboard : a_.primary;
        if (XGetSelectionOwner(dpy_, sel) == None) return {};
        // Ask for the list of targets first and then only for one the owner offers:
        // some owners answer any target with their one kind of data.
        auto offered = convert(sel, a_.targets, options_.read_timeout);
        // An owner that did not answer this question is not asked again for each format, which
        // could cost another full timeout every time.
        if (offered.status == ReadStatus::Busy) return {ReadStatus::Busy, {}, {}};
        std::vector<Atom> targets;
        if (offered.status == ReadStatus::Ok)
            for (std::size_t k = 0; k + sizeof(long) <= offered.bytes.size(); k += sizeof(long)) {
                long value = 0;
                std::memcpy(&value, offered.bytes.data() + k, sizeof value);
                targets.push_back(static_cast<Atom>(value));
            }
        // When the owner refuses to list its targets, the filter is off and the wanted ones are
        // simply tried in order.
        const bool known = offered.status == ReadStatus::Ok;
        ClipboardData out;
        // Tries the targets in order of preference and returns the one that ended the search, so
        // the caller knows how to decode the bytes. Missing moves on to the next target; Busy
        // stops, as further questions would only wait again.
        auto fetch = [&](std::initializer_list<Atom> wanted) -> Atom {
            for (Atom target : wanted) {
                if (known && std::find(targets.begin(), targets.end(), target) == targets.end()) continue;
                auto got = convert(sel, target, options_.read_timeout);
                out.status = got.status;
                out.bytes = std::move(got.bytes);
                if (out.status != ReadStatus::Missing) return target;
            }
            return None;
        };
        switch (format) {
            case ClipboardFormat::Text:
                // Only STRING arrives as Latin-1; the two targets before it are already UTF-8.
                if (fetch({a_.utf8, a_.text_plain_utf8, a_.string}) == a_.string && out.status == ReadStatus::Ok)
                    out.bytes = latin1_to_utf8(out.bytes);
                break;
            case ClipboardFormat::Html:
                if (fetch({a_.html}) != None && out.status == ReadStatus::Ok) out.bytes = clipboard_html_to_utf8(out.bytes);
                break;
            case ClipboardFormat::Png: fetch({a_.png}); break;
            case ClipboardFormat::Files:
                fetch({a_.uri_list, a_.gnome_files});
                if (out.status == ReadStatus::Ok) {
                    out.files = parse_file_uri_list(out.bytes);
                    // A list without one usable local path is reported as if no files were
                    // offered.
                    if (out.files.empty()) out.status = ReadStatus::Missing;
                }
                break;
        }
        return out;
    }

    // Missing means refused or not readable, Busy that the time ran out; only Ok comes with bytes.
    struct Converted {
        ReadStatus status = ReadStatus::Missing;
        std::string bytes;
    };

    bool get_property(Atom property, bool remove, Atom& type, std::string& bytes) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bytes.clear();
        // The length counts four-byte units, so the limit is just under 2 GiB and the property
        // comes in one piece. Removing it in the same request also tells an INCR sender to write
        // the next chunk.
        if (XGetWindowProperty(dpy_, win_, property, 0, 0x1fffffff, remove ? True : False, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success) {
            take_x_error(dpy_);
            return false;
        }
        if (data) {
            // In memory a 32-bit item takes a whole long, while formats 8 and 16 take one and two
            // bytes.
            const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
            bytes.assign(reinterpret_cast<char*>(data), count * unit);
            XFree(data);
        }
        return true;
    }

    // Asks the owner for one target and waits for it (every other event is handled meanwhile).
    Converted convert(Atom selection, Atom target, std::chrono::milliseconds timeout) {
        // The counter walks round the eight properties, so the ninth read uses the first again.
        // Deleting it clears whatever an abandoned read left there.
        const Atom property = a_.read_props[next_prop_++ % kReadProperties];
        XDeleteProperty(dpy_, win_, property);
        XConvertSelection(dpy_, selection, target, property, win_, CurrentTime);
        XFlush(dpy_);
        auto deadline = Clock::now() + timeout;
        // Once an owner has started a transfer in pieces it has shown it is alive: a busy machine may
        // hold it back between pieces for longer than the first answer may take.
        const auto piece_wait = std::max(timeout, std::chrono::milliseconds(2000));
        bool incr = false;
        std::string collected;
        while (Clock::now() < deadline) {
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                // A late answer to an earlier request names that request's property: not ours.
                if (!incr && e.type == SelectionNotify && e.xselection.requestor == win_ &&
                    e.xselection.selection == selection && e.xselection.target == target &&
                    (e.xselection.property == property || e.xselection.property == None)) {
                    // The owner refused this target.
                    if (e.xselection.property == None) return {ReadStatus::Missing, {}};
                    Atom type = None;
                    std::string bytes;
                    if (!get_property(property, true, type, bytes)) return {ReadStatus::Missing, {}};
                    if (type != a_.incr) return {ReadStatus::Ok, std::move(bytes)};
                    incr = true;  // chunks follow as PropertyNewValue; the deletion above asked for the first
                    XFlush(dpy_);
                    deadline = Clock::now() + piece_wait;
                    continue;
                }
                // Our own removal of the property also raises a notice, with state PropertyDelete.
                // Only a new value carries a chunk.
                if (incr && e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == property &&
                    e.xproperty.state == PropertyNewValue) {
                    Atom type = None;
                    std::string chunk;
                    if (!get_property(property, true, type, chunk)) return {ReadStatus::Missing, {}};
                    XFlush(dpy_);
                    // An empty chunk is the sender's end mark.
                    if (chunk.empty()) return {ReadStatus::Ok, std::move(collected)};
                    // Checked before appending, so the collected data never grows beyond the
                    // limit.
                    if (collected.size() + chunk.size() > kMaxReadBytes) {
                        log::warn("[clipboard] the offered data passed {} bytes; not read", kMaxReadBytes);
                        return {ReadStatus::Missing, {}};
                    }
                    collected += chunk;
                    deadline = Clock::now() + piece_wait;  // progress resets the wait
                    continue;
                }
                handle(e);
            }
            // The cast cuts off fractions: with 0.4 ms left it gives 0, and without the extra
            // millisecond the loop would spin until the deadline.
            wait_readable(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + 1ms);
        }
        return {ReadStatus::Busy, {}};
    }

    // ---- exit ----
    void hand_over_locked() {
        // Runs at most once and only for clipboard content we still hold. It takes no lock itself;
        // call() puts it on the owner thread. The conversion below waits up to two seconds for the
        // manager's answer, and its requests for our data are served by handle() during that wait.
        if (handed_over_ || !owned_[0].active) return;
        handed_over_ = true;
        if (XGetSelectionOwner(dpy_, a_.clipboard_manager) == None) return;
        log::info("[clipboard] handing the clipboard to the clipboard manager");
        (void)convert(a_.clipboard_manager, a_.save_targets, 2000ms);
    }

    Display* dpy_;
    X11ClipboardOptions options_;
    Atoms a_{};
    Window win_ = 0;
    int xfixes_event_ = 0;
    bool has_xfixes_ = false;
    // The read end, then the write end; -1 when there is no pipe.
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex jobs_mutex_;
    std::deque<std::function<void()>> jobs_;
    // Only the owner thread touches these.
    Owned owned_[2];
    std::vector<IncrSend> incr_;
    unsigned next_prop_ = 0;
    bool handed_over_ = false;
    // Read anywhere.
    std::atomic<bool> owns_[2] = {false, false};
    // Held while changes_ and served_ are raised, together with wait_cv_, which wakes the waiters
    // for both.
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::atomic<std::uint64_t> changes_{0};
    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::atomic<std::uint64_t> served_[2] = {0, 0};
};

}  // namespace

// Gives null when the display cannot be opened; otherwise the new object takes over the display.
std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options) {
    Display* display = open_display(options.display_name);
    if (!display) return nullptr;
    return std::make_shared<X11Clipboard>(display, options);
}

}  // namespace qvx::platform::linux_x11
