/*
 * Fetches one address over https into memory with libcurl and turns each way the transfer can end
 * into a value, a failure text or an exception. get() sets up a fresh handle for each call and
 * blocks until the transfer ends. Meanwhile libcurl calls receive() for each piece of the body,
 * which is collected in the Transfer and passed on to the caller's sink. To stop early, receive()
 * returns 0 and leaves the reason in the Transfer, so get() has to look there before it trusts
 * libcurl's result code.
 */
#include "framework/updater/http.h"

#include <curl/curl.h>
#include <exception>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>

namespace fw::http {

namespace {

constexpr long kMaxRedirects = 10;
// Reaches libcurl through data(), so it has to stay a whole string literal with its terminating
// zero.
constexpr std::string_view kProtocols = "https";
constexpr std::string_view kDirect = "direct://";
constexpr std::string_view kNoTransfer = "The transfer library could not start.";

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Strings = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

// The static local makes the global start run once, even when several threads arrive together. A
// failed start is remembered too and not tried again.
bool transfer_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// Standard reason phrases; HTTP/2 sends none on the wire, so the code alone decides the text.
struct ReasonPhrase {
    long code;
    std::string_view phrase;
};
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Gives an empty view for a code the table lacks, such as 599; status_line() then prints the
// number alone.
std::string_view reason_phrase(long code) {
    for (const ReasonPhrase& known : kReasonPhrases)
        if (known.code == code) return known.phrase;
    return {};
}

bool successful(long code) {
    return code >= 200 && code <= 299;
}

// Whole seconds read as seconds and the rest stays exact: 15000 ms gives "15 s", 1500 ms gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return fmt::format("{} s", timeout.count() / 1000);
    return fmt::format("{} ms", timeout.count());
}

// The proxy the desktop's settings give for this address, when they give one; without one the transfer library
// falls back to the proxy variables of the environment.
std::optional<std::string> desktop_proxy(const std::string& url) {
    // The resolver belongs to GIO and is not released here; the list from the lookup is ours, and
    // Strings frees it.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver) return std::nullopt;
    Strings proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, nullptr), g_strfreev);
    if (!proxies) return std::nullopt;
    // The list is in order of preference and ends with a null pointer. The first entry that is
    // understood decides; one with an unknown scheme is passed over.
    for (gchar** proxy = proxies.get(); *proxy; ++proxy) {
        std::string_view address = *proxy;
        if (address == kDirect) return std::nullopt;
        // The desktop's generic "socks" is SOCKS 5 with names resolved by the proxy.
        if (address.starts_with("socks://")) return "socks5h://" + std::string(address.substr(8));
        if (address.starts_with("http://") || address.starts_with("https://") || address.starts_with("socks"))
            return std::string(address);
    }
    return std::nullopt;
}

// What get() and receive() share during one transfer. It lives on the stack of get() and borrows
// the handle and the sink, so it must not outlive that call.
struct Transfer {
    CURL* easy;
    const ChunkSink* on_chunk;
    std::vector<std::uint8_t> body;
    bool status_checked = false;
    bool refused_status = false;
    std::exception_ptr failure;
};

// Matches libcurl's write callback, where context is the CURLOPT_WRITEDATA pointer. Returning
// anything but the full length makes libcurl abort with a write error, which is how both early
// exits work.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (!transfer->status_checked) {
        // The headers are complete before the first byte of the body: a refused status ends the transfer here.
        transfer->status_checked = true;
        long code = 0;
        // libcurl drops the bodies of the redirects it follows, so this is the status of the final
        // response.
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
        if (!successful(code)) {
            transfer->refused_status = true;
            return 0;
        }
    }
    try {
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        transfer->body.insert(transfer->body.end(), bytes, bytes + length);
        if (*transfer->on_chunk) {
            // libcurl reports -1 for a length the server did not announce; total then stays empty,
            // which keeps "unknown" apart from a size of zero.
            curl_off_t announced = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            std::optional<std::uint64_t> total;
            if (announced >= 0) total = static_cast<std::uint64_t>(announced);
            (*transfer->on_chunk)(std::span(bytes, length), total);
        }
    } catch (...) {
        // An exception must not cross the library's C frames; it is raised again once the transfer has ended.
        transfer->failure = std::current_exception();
        return 0;
    }
    return length;
}

} // namespace

std::string status_line(long code) {
    std::string_view phrase = reason_phrase(code);
    return phrase.empty() ? std::to_string(code) : fmt::format("{} {}", code, phrase);
}

Result<std::vector<std::uint8_t>> get(const Request& request, const ChunkSink& on_chunk) {
    if (!transfer_ready()) return fail(std::string(kNoTransfer));
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail(std::string(kNoTransfer));
    CURL* handle = easy.get();

    std::string accept_header = "Accept: " + request.accept;
    // The list copies the header text, but libcurl keeps only a pointer to the list, so headers
    // has to live until the transfer is over.
    HeaderList headers(curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
    // Starts out empty, so its first byte tells later whether libcurl wrote a message.
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer{handle, &on_chunk, {}};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols.data());
    // The option above binds the first address only; this one binds the addresses that redirects
    // lead to.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols.data());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // The lowest and the highest version occupy separate bits of one long, so both limits are set
    // by combining them.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The peer check validates the certificate chain; the value 2 here also requires the
    // certificate to name the host. Neither replaces the other.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file->c_str());
    auto proxy = desktop_proxy(request.url);
    if (proxy) curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str());
    // For libcurl, 0 means no limit, and that is the default of Request::timeout.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Worker threads: time-outs must not rely on signals.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (!request.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    CURLcode outcome = curl_easy_perform(handle);
    // Comes before any look at outcome, which would show the sink's exception as a mere write
    // error.
    if (transfer.failure) std::rethrow_exception(transfer.failure);

    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // refused_status is tested first because the abort in receive() leaves outcome as a write
    // error, not CURLE_OK. The second half catches a refusal without a body, such as an empty 404,
    // for which receive() never runs.
    if (transfer.refused_status || (outcome == CURLE_OK && !successful(code)))
        return fail(fmt::format(fmt::runtime(request.texts.status), status_line(code)));
    if (outcome == CURLE_OPERATION_TIMEDOUT)
        return fail(fmt::format(fmt::runtime(request.texts.timed_out), duration_text(request.timeout)));
    if (outcome != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the general text for the code stands
        // in then.
        std::string why = error_text[0] ? error_text : curl_easy_strerror(outcome);
        return fail(fmt::format(fmt::runtime(request.texts.failed), why));
    }
    // body is a member, not a local variable, so without the move the whole download would be
    // copied.
    return std::move(transfer.body);
}

} // namespace fw::http
