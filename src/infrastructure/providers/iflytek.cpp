/*
 * Turns a recording into text through a dictation service reached over a WebSocket on TLS.
 * transcribe first settles what is local: credentials, the signed URL and the audio in the
 * service's format. It then resolves, connects, runs both handshakes, writes the audio as paced
 * text frames, and only afterwards reads replies until one is final or the connection ends. run_op
 * waits for each asynchronous call, so these steps run strictly one after another.
 */
#include "infrastructure/providers/iflytek.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/log.hpp"
#include "infrastructure/audio/resample.hpp"
#include "infrastructure/locale/locale_lookup.hpp"
#include "infrastructure/providers/iflytek_wire.hpp"
#include "infrastructure/providers/provider_errors.hpp"
#include "infrastructure/providers/provider_network.hpp"

namespace qvx::infrastructure::providers {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using domain::ActionErrorKind;
using locale::fill_placeholder;
using locale::translate_key;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

tl::unexpected<domain::ProviderError> failure(std::string message, ActionErrorKind kind = ActionErrorKind::ProviderError) {
    return domain::provider_failure(std::move(message), kind);
}

tl::unexpected<domain::ProviderError> transcribe_failed(std::string_view error) {
    return failure(fill_placeholder(translate_key("error.iflytek.transcribe_failed"), "{error}", error));
}

// The first field of that name wins. The pointer refers into config, so it is valid only while
// config is; null means absent, which differs from present but empty.
const std::string* field_value(const domain::ProviderConfig& config, std::string_view name) {
    for (const auto& field : config.custom_fields)
        if (field.name == name) return &field.value;
    return nullptr;
}

struct WsTarget {
    std::string host;  // without port
    std::string port;
    std::string host_header;  // as in the URL
    std::string target;       // path and query
};

// With "h:8443/a?b=1" behind the scheme, host is "h", port "8443", host_header "h:8443" and target
// "/a?b=1". Without a port the result is 443, without a path "/".
Result<WsTarget> parse_ws_url(const std::string& url) {
    constexpr std::string_view scheme = "wss://";
    if (url.rfind(scheme, 0) != 0) return fail("only wss:// URLs are used");
    const std::size_t slash = url.find('/', scheme.size());
    WsTarget t;
    t.host_header = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    t.target = slash == std::string::npos ? "/" : url.substr(slash);
    if (t.host_header.empty() || t.host_header.find('@') != std::string::npos) return fail("no host in URL");
    const std::size_t colon = t.host_header.rfind(':');
    if (colon != std::string::npos && t.host_header.find(']') == std::string::npos) {
        t.host = t.host_header.substr(0, colon);
        t.port = t.host_header.substr(colon + 1);
    } else {
        t.host = t.host_header;
        t.port = "443";
    }
    if (t.host.empty() || t.port.empty() || t.port.find_first_not_of("0123456789") != std::string::npos)
        return fail("invalid host or port");
    return t;
}

// Starts one asynchronous operation and runs the context until its handler has run.
template <typename Start>
error_code run_op(net::io_context& ioc, Start&& start) {
    error_code result;
    bool done = false;
    // Further handler arguments are dropped; a caller that needs one wraps the handler, as the
    // resolver call does.
    start([&](error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    // A context that ran out of work in the previous call counts as stopped; without this, run_one
    // would return 0 at once.
    ioc.restart();
    // Other handlers, such as the WebSocket stream's timer, may run first, so the loop waits for
    // done and not for a single handler.
    while (!done && ioc.run_one()) {
    }
    return result;
}

// The end can show as a WebSocket close, a plain end of stream or a TLS stream cut without its
// closing message. The read loop stops on each of these and keeps the words gathered so far.
bool is_closed(const error_code& ec) {
    return ec == websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated;
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

Result<std::string> prepare_iflytek_audio(std::string bytes) {
    if (bytes.size() < 45 || bytes.compare(0, 4, "RIFF") != 0) return bytes;
    return audio::wav_to_16k_mono_pcm(bytes);
}

domain::ProviderResult<domain::ChatReply> IFlytekProvider::chat(std::vector<domain::ProviderMessage>,
                                                                const domain::ProviderConfig&) {
    return failure("iFlytek supports STT only");
}

domain::ProviderResult<std::string> IFlytekProvider::transcribe(const std::filesystem::path& audio_path,
                                                                const domain::ProviderConfig& config) {
    // app_id travels in the first frame; api_secret is only the key of the signature and is not
    // sent.
    const std::string* app_id = field_value(config, "app_id");
    const std::string* api_secret = field_value(config, "api_secret");
    if (!app_id || !api_secret)
        return failure(locale::localized_message_text(locale::MessageId::ErrorIflytekAuthFailed),
                       ActionErrorKind::AuthMissing);
    const ProviderNetwork network = default_provider_network();
    const std::string host = network.dictation_address.value_or(std::string(kIFlytekHost));
    const std::string url = build_iflytek_auth_url(config.api_key, *api_secret, clock_->now(), host);

    auto read = read_audio_file(audio_path);
    if (!read) return tl::unexpected(read.error());
    auto audio = prepare_iflytek_audio(std::move(*read));
    if (!audio) {
        return failure(fill_placeholder(translate_key("error.provider.audio_read_failed"), "{error}", audio.error()));
    }
    const IFlytekLanguage language = map_iflytek_language(config.language);
    auto target = parse_ws_url(url);
    if (!target) return failure("Invalid WebSocket URL: " + target.error());

    try {
        // Declared before the stream and the resolver that use it, so it is destroyed after them
        // on every return path.
        net::io_context ioc;
        ssl::context tls(ssl::context::tls_client);
        if (network.trusted_ca_pem) {
            // Every certificate of the PEM text is a trust anchor.
            BIO* bio = BIO_new_mem_buf(network.trusted_ca_pem->data(), static_cast<int>(network.trusted_ca_pem->size()));
            X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                // The store takes its own reference, so the one from PEM_read_bio_X509 is released
                // right after.
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
            }
            BIO_free(bio);
            ERR_clear_error();  // the end of the text leaves a "no start line" behind
        } else {
            tls.set_default_verify_paths();
        }
        tls.set_verify_mode(ssl::verify_peer);
        WsStream ws(ioc, tls);
        SSL* native = ws.next_layer().native_handle();
        // verify_peer by itself checks the certificate chain, not whom it was issued to. The
        // expected address or name must be set here, before the handshake. The pointer stays owned
        // by the SSL object.
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        error_code address_ec;
        (void)net::ip::make_address(target->host, address_ec);
        if (!address_ec) {
            X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0);
            // Server name indication carries host names only, so it is left out for an IP address.
            SSL_set_tlsext_host_name(native, target->host.c_str());
        }

        auto connect_failed = [&](const error_code& ec) {
            const std::string text = translate_key("error.iflytek.ws_connect");
            if (ec == beast::error::timeout || ec == net::error::timed_out) return failure(text);
            return failure(text + ": " + ec.message());
        };
        // Fixed before name resolution, so time spent there shortens what is left for the connect
        // and the handshakes.
        const auto deadline = std::chrono::steady_clock::now() + kIFlytekConnectTimeout;
        tcp::resolver resolver(ioc);
        tcp::resolver::results_type endpoints;
        error_code ec = run_op(ioc, [&](auto handler) {
            resolver.async_resolve(target->host, target->port,
                                   [&, handler](error_code e, tcp::resolver::results_type r) mutable {
                                       // run_op passes on the error code alone, so the endpoints
                                       // are stored here before the handler reports completion.
                                       endpoints = std::move(r);
                                       handler(e);
                                   });
        });
        if (ec) return connect_failed(ec);
        beast::get_lowest_layer(ws).expires_at(deadline);
        ec = run_op(ioc, [&](auto handler) { beast::get_lowest_layer(ws).async_connect(endpoints, handler); });
        if (ec) return connect_failed(ec);
        ec = run_op(ioc, [&](auto handler) { ws.next_layer().async_handshake(ssl::stream_base::client, handler); });
        if (ec) return connect_failed(ec);
        // From here the WebSocket stream keeps its own timers. The TCP layer's expiry must be off,
        // or it would cut the connection in the middle of a long recording.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        // The WebSocket handshake gets the rest of the same deadline: if 4 of the 15 seconds are
        // gone, 11 remain. The floor of one millisecond keeps a spent deadline from giving a zero
        // or negative duration.
        timeouts.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
        timeouts.idle_timeout = kIFlytekIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        ws.read_message_max(kIFlytekMaxReplyBytes);
        ec = run_op(ioc, [&](auto handler) { ws.async_handshake(target->host_header, target->target, handler); });
        if (ec) return connect_failed(ec);

        const std::string& pcm = *audio;
        // Rounds up: exactly two chunks of audio give 2, one byte more gives 3, and the last frame
        // is then shorter.
        const std::size_t count = (pcm.size() + kIFlytekChunkBytes - 1) / kIFlytekChunkBytes;
        ws.text(true);
        for (std::size_t i = 0; i < count; ++i) {
            // Looked at before each frame, so a cancel during the sending takes effect after at
            // most one write and one pause. A null flag means there is nothing to look at.
            if (config.cancel && config.cancel->load())
                return failure(translate_key("status.processing_cancelled"), ActionErrorKind::Cancelled);
            const std::string frame = build_iflytek_frame(i, count, std::string_view(pcm).substr(i * kIFlytekChunkBytes, kIFlytekChunkBytes),
                                                          *app_id, language);
            ec = run_op(ioc, [&](auto handler) { ws.async_write(net::buffer(frame), handler); });
            if (ec) return transcribe_failed(ec.message());
            // Waits through the clock given to the constructor; no pause follows the last frame.
            if (i + 1 < count) clock_->sleep_for(kIFlytekFramePause);
        }

        std::string transcript;
        for (;;) {
            // A new buffer for each message, since async_read appends to what a buffer already
            // holds.
            beast::flat_buffer buffer;
            ec = run_op(ioc, [&](auto handler) { ws.async_read(buffer, handler); });
            if (ec) {
                if (is_closed(ec)) break;
                return transcribe_failed(ec.message());
            }
            if (!ws.got_text()) continue;
            auto reply = read_iflytek_response(beast::buffers_to_string(buffer.data()));
            if (!reply) return transcribe_failed(reply.error());
            auto step = append_iflytek_words(*reply, transcript);
            if (!step) return transcribe_failed(step.error());
            if (*step == IFlytekStep::Finished) break;
        }
        // After a close by the service the stream is no longer open and this is skipped. The
        // result of the close is ignored, since the transcript is already settled.
        if (ws.is_open()) {
            beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
            (void)run_op(ioc, [&](auto handler) { ws.async_close(websocket::close_reason{}, handler); });
        }
        return transcript;
    } catch (const std::exception& e) {
        // Calls that throw instead of returning a code, such as set_default_verify_paths, end up
        // here as a connection failure.
        return failure(translate_key("error.iflytek.ws_connect") + ": " + e.what());
    }
}

}  // namespace qvx::infrastructure::providers
