/*
 * Runs an HTTPS server inside the test process, so that a client can be tested over real TLS
 * without leaving loopback. The constructor prepares the certificates, the TLS context and the
 * listening socket, then starts a thread that accepts connections and gives each one a thread of
 * its own. Such a thread reads one request, counts it, copies the matching route under the lock
 * and writes the answer without it. One mutex guards the routes, counts, gates, stop flag and
 * connection list, and one condition variable carries their changes. The destructor sets the flag,
 * wakes the waiters and joins the acceptor before the connections.
 */
#include "shell/updater/https_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace updater_test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Extension = std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)>;
using Tls = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Takes the oldest entry of the calling thread's OpenSSL error queue, so it has to be called on
// the thread where the call failed.
[[noreturn]] void openssl_failed(std::string_view what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(fmt::format("{}: {}", what, text));
}

// The context names both certificates because some values are computed from them: "hash" needs the
// subject's public key to be set already, and "keyid" copies the identifier the issuer already
// carries. X509_add_ext stores a copy, so the local extension is still freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value), X509_EXTENSION_free);
    if (!extension || !X509_add_ext(certificate, extension.get(), -1)) openssl_failed("certificate extension");
}

// A certificate for `key`, signed by the issuer (itself when none), valid from an hour ago for a day.
Certificate make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                             const std::vector<std::pair<int, const char*>>& extensions) {
    Certificate certificate(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    // This pointer belongs to the certificate, so the entry added below changes the certificate
    // directly and nothing has to be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Without an issuer the certificate is its own signer, so its subject must be filled in before
    // it is copied as the issuer name.
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    for (auto [nid, value] : extensions)
        add_extension(certificate.get(), signer, nid, value);
    // Signing comes last because the signature covers every field and extension set above; a later
    // change would invalidate it. The result is the signature's size, zero on failure.
    if (!X509_sign(certificate.get(), issuer_key ? issuer_key : key, EVP_sha256())) openssl_failed("signing");
    return certificate;
}

// Sends everything or reports false. Empty input succeeds without a call to SSL_write, and a short
// write goes on from the first byte not yet sent.
bool write_all(SSL* tls, std::string_view bytes) {
    while (!bytes.empty()) {
        int written = SSL_write(tls, bytes.data(), static_cast<int>(bytes.size()));
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A status outside this list still gets a phrase, so a route may use any number.
std::string_view reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder) {
    // A client that hangs up mid-body must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Both keys are locals, and the authority's key is not kept: once the constructor returns,
    // nothing more can be signed under this authority.
    Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key || !server_key) openssl_failed("key generation");
    // The subject key identifier is needed here because the server certificate's "keyid" extension
    // is taken from it.
    Certificate authority = make_certificate(ca_key.get(), "Q0RV test authority", nullptr, nullptr, 1,
                                             {{NID_basic_constraints, "critical,CA:TRUE"},
                                              {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                              {NID_subject_key_identifier, "hash"}});
    Certificate server = make_certificate(server_key.get(), "localhost", authority.get(), ca_key.get(), 2,
                                          {{NID_basic_constraints, "critical,CA:FALSE"},
                                           {NID_key_usage, "critical,digitalSignature"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                           {NID_authority_key_identifier, "keyid"}});

    ca_file_ = folder / "test-authority.pem";
    // Mode "w" replaces an authority file left in the same folder by an earlier server. Closing it
    // before the constructor returns means that a client given ca_file() finds it complete.
    FILE* file = std::fopen(ca_file_.c_str(), "w");
    if (!file || !PEM_write_X509(file, authority.get())) throw std::runtime_error("the authority file");
    std::fclose(file);

    tls_context_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_context_) openssl_failed("TLS context");
    SSL_CTX_set_min_proto_version(tls_context_.get(), TLS1_2_VERSION);
    // The context takes its own references, so the local certificate and key may be freed at the
    // end of the constructor. With the certificate set first, setting the key also checks that the
    // two belong together.
    if (SSL_CTX_use_certificate(tls_context_.get(), server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_context_.get(), server_key.get()) != 1)
        openssl_failed("server certificate");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the system for a free one; getsockname then overwrites this
    // address with the port that was chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the listening socket");
    port_ = ntohs(address.sin_port);
    // Started last because the new thread uses the listener and the TLS context at once. The mutex
    // and the containers, though declared after the thread, are already constructed when this body
    // runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
    {
        // The flag changes under the lock so that a thread which has just tested it and is about
        // to wait cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Wakes the blocked accept.
    ::shutdown(listener_, SHUT_RDWR);
    // The listener is closed after this join, so its number cannot be reused while accept still
    // runs on it. From here on connections_ can no longer grow.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out and joined without the lock, because a connection may itself
        // need the mutex to finish; joining under it would deadlock.
        connections.swap(connections_);
    }
    for (std::thread& connection : connections)
        connection.join();
}

// Replaces an earlier route for the same path. Requests already being answered keep the copy they
// took. The path is compared with the request target as a whole, including any query.
void HttpsServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

// The flag belongs to the gate but is guarded by this server's mutex, which is why a test opens it
// through the server and doesn't set it directly.
void HttpsServer::open(Gate& gate) {
    {
        std::lock_guard lock(mutex_);
        gate.opened = true;
    }
    changed_.notify_all();
}

std::string HttpsServer::url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

// A path not yet requested gives 0 and adds no entry to the map.
int HttpsServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
}

// Returns at once when the count is already reached, and more requests than asked for also satisfy
// it. Requests are counted before they are answered, so true does not mean that an answer has been
// sent.
bool HttpsServer::wait_for_requests(const std::string& path, int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] {
        auto found = requests_.find(path);
        return found != requests_.end() && found->second >= count;
    });
}

void HttpsServer::accept_loop() {
    for (;;) {
        int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Testing the flag and adding to the list happen under one lock, so no connection thread
        // is added once the destructor has set stopping_.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (socket >= 0) ::close(socket);
            return;
        }
        if (socket < 0) continue;
        // Finished threads stay in the list until the destructor joins them.
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void HttpsServer::serve(int socket) {
    Tls tls(SSL_new(tls_context_.get()), SSL_free);
    // The SSL object does not take over the descriptor, so serve closes the socket itself on every
    // path.
    SSL_set_fd(tls.get(), socket);
    std::string request;
    if (SSL_accept(tls.get()) == 1) {
        char buffer[4096];
        // The end of the headers may be split between two reads, so the search covers all the text
        // gathered so far. A failed handshake leaves the request empty, and it is then neither
        // counted nor answered.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int read = SSL_read(tls.get(), buffer, sizeof buffer);
            if (read <= 0) break;
            request.append(buffer, static_cast<std::size_t>(read));
        }
    }
    // "GET /path HTTP/1.1"
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters are taken from
        // position 4: "/a".
        std::string path = request.substr(first_space + 1, second_space - first_space - 1);
        Route route{404, "no such route", "text/plain"};
        {
            std::lock_guard lock(mutex_);
            // Paths without a route are counted too. The route is copied under the lock, so
            // route() may replace it while this answer is still being sent, and the copy keeps its
            // gate alive.
            ++requests_[path];
            if (auto found = routes_.find(path); found != routes_.end()) route = found->second;
        }
        // Notifying before the answer lets wait_for_requests return while this very answer is
        // stalled or held at its gate.
        changed_.notify_all();
        answer(tls.get(), route);
        SSL_shutdown(tls.get());
    }
    ::close(socket);
}

void HttpsServer::answer(SSL* tls, const Route& route) {
    if (route.stall) {
        std::unique_lock lock(mutex_);
        // Every request and gate also wakes this wait; the condition sends it back to sleep until
        // the server stops.
        changed_.wait(lock, [&] { return stopping_; });
        return;
    }
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", route.status,
                                   reason_of(route.status), route.content_type);
    head += route.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : fmt::format("Content-Length: {}\r\n\r\n", route.body.size());
    if (!write_all(tls, head)) return;

    std::string_view body = route.body;
    // Rounds down: of 5 bytes, 2 go out before the gate and 3 after it.
    const std::size_t half = body.size() / 2;
    std::size_t sent = 0;
    bool held = false;
    while (sent < body.size()) {
        // With 10 bytes, pieces of 4 and a gate, 4 and 1 bytes go out, the wait follows, then 4
        // and 1 more. A body of one byte has a half of zero and waits before anything is sent.
        if (route.hold_second_half && !held && sent >= half) {
            held = true;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return route.hold_second_half->opened || stopping_; });
            // When the server stops with the gate still closed, the body is left cut short.
            if (stopping_ && !route.hold_second_half->opened) return;
        }
        // Before the wait a piece may not reach past the half, so the client has exactly the first
        // half while the gate is closed.
        std::size_t limit = route.hold_second_half && !held ? half - sent : body.size() - sent;
        std::string_view piece = body.substr(sent, std::min(route.piece_bytes, limit));
        if (piece.empty()) continue;
        // A chunk is its size in hexadecimal, a line end, the bytes and another line end; a full
        // piece of 16384 bytes is announced as "4000".
        bool written =
            route.chunked ? write_all(tls, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) : write_all(tls, piece);
        if (!written) return;
        sent += piece.size();
    }
    // The empty chunk marks the end of the body. The early returns above leave it out, so the
    // client can tell a broken transfer from a complete one.
    if (route.chunked) write_all(tls, "0\r\n\r\n");
}

} // namespace updater_test
