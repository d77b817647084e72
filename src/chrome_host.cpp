// The bridge's streams: where its socket lives, the frames on every stream, and the browser's host relay.

#include "src/chrome_bridge.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace q0rv::chrome_bridge {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::size_t kExtensionIdLetters = 32;
constexpr std::size_t kOriginBytes = kOriginPrefix.size() + kExtensionIdLetters + 1;
// The bridge directory is private to its user: nobody else may place or replace the socket in it.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kGroupAndOtherBits = 077;

std::string os_text(int error) {
    return std::strerror(error);
}

StreamError stream_error(std::string_view text, bool torn = false) {
    return StreamError{std::string(text), torn};
}

// Reads exactly `size` bytes. An end of stream before the last one is an error, even right at the start.
StreamResult<> read_exact(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return std::unexpected(stream_error(kUnexpectedEnd));
        } else if (errno != EINTR) {
            return std::unexpected(stream_error(os_text(errno)));
        }
    }
    return {};
}

// Writes all `size` bytes; `written` counts what went out, also when it fails part-way. Sockets are written with
// MSG_NOSIGNAL so that a vanished reader is an ordinary error; other descriptors (standard output) fall back to
// write().
StreamResult<> write_all(int fd, const std::uint8_t* data, std::size_t size, std::size_t& written) {
    bool is_socket = true;
    while (written < size) {
        ssize_t put = is_socket ? ::send(fd, data + written, size - written, MSG_NOSIGNAL)
                                : ::write(fd, data + written, size - written);
        if (put >= 0) {
            written += static_cast<std::size_t>(put);
        } else if (errno == ENOTSOCK && is_socket) {
            is_socket = false;
        } else if (errno != EINTR) {
            return std::unexpected(stream_error(os_text(errno)));
        }
    }
    return {};
}

bool valid_length(std::size_t length) {
    return length >= 1 && length <= kMaxFrameBytes;
}

StreamResult<std::uint32_t> read_length(int fd) {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    TRY(read_exact(fd, header.data(), header.size()));
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), header.size()); // the machine's own byte order
    if (!valid_length(length)) return std::unexpected(stream_error(kInvalidSize));
    return length;
}

fw::Result<sockaddr_un> unix_address(const std::filesystem::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socket_path.native();
    if (text.size() >= sizeof(address.sun_path)) return fw::fail(os_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// The first element after the program's path on this process's command line, as raw bytes.
std::optional<std::string> first_argument() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto end_of_program = cmdline.find('\0');
    if (end_of_program == std::string::npos || end_of_program + 1 >= cmdline.size()) return std::nullopt;
    std::string_view rest = std::string_view(cmdline).substr(end_of_program + 1);
    return std::string(rest.substr(0, rest.find('\0')));
}

} // namespace

namespace socket {

std::filesystem::path default_directory() {
    return std::string(kDirectoryPrefix) + std::to_string(::geteuid());
}

fw::Result<std::filesystem::path> path(const std::filesystem::path& directory) {
    if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return fw::fail(os_text(errno));
    // Checked every time, also right after creating it: the path may have been taken by someone else before us.
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) return fw::fail(os_text(errno));
    if (!S_ISDIR(status.st_mode) || (status.st_mode & kGroupAndOtherBits) != 0 || status.st_uid != ::geteuid())
        return fw::fail(std::string(kUnsafeDirectory));
    return directory / kSocketName;
}

fw::Result<Fd> connect(const std::filesystem::path& socket_path) {
    sockaddr_un address = TRY(unix_address(socket_path));
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return fw::fail(os_text(errno));
    int result;
    do {
        result = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fw::fail(os_text(errno));
    return connection;
}

StreamResult<std::vector<std::uint8_t>> read_packet(int fd) {
    std::uint32_t length = TRY(read_length(fd));
    std::vector<std::uint8_t> payload(length);
    TRY(read_exact(fd, payload.data(), payload.size()));
    return payload;
}

StreamResult<> write_packet(int fd, std::span<const std::uint8_t> payload) {
    if (!valid_length(payload.size())) return std::unexpected(stream_error(kInvalidSize));
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    std::memcpy(header.data(), &length, header.size());

    std::size_t written = 0;
    if (auto result = write_all(fd, header.data(), header.size(), written); !result)
        return std::unexpected(stream_error(result.error().text, written > 0));
    written = 0;
    if (auto result = write_all(fd, payload.data(), payload.size(), written); !result)
        return std::unexpected(stream_error(result.error().text, true));
    return {};
}

StreamError relay(int input, int socket) {
    while (true) {
        auto payload = read_packet(input);
        if (!payload) return std::move(payload).error();
        if (auto written = write_packet(socket, *payload); !written) return std::move(written).error();
    }
}

void host(int socket, int input, int output) {
    int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return;
    try {
        std::thread([duplicate, input] {
            Fd owned(duplicate);
            (void)relay(input, owned.get());
            // Wakes the other direction: its read from the socket then ends, and so does the host.
            ::shutdown(owned.get(), SHUT_RDWR);
        }).detach();
    } catch (const std::system_error&) {
        // The host prints nothing, ever: the browser would read it as a broken message.
        std::abort();
    }
    while (true) {
        auto payload = read_packet(socket);
        if (!payload) return;
        if (!write_packet(output, *payload)) return;
    }
}

} // namespace socket

namespace {
struct RuntimeFolder {
    std::mutex mutex;
    std::optional<std::filesystem::path> chosen;
};
RuntimeFolder& runtime_folder_setting() {
    static RuntimeFolder setting;
    return setting;
}
} // namespace

std::filesystem::path runtime_folder() {
    RuntimeFolder& setting = runtime_folder_setting();
    std::lock_guard lock(setting.mutex);
    return setting.chosen.value_or(socket::default_directory());
}

void set_runtime_folder(std::filesystem::path folder) {
    RuntimeFolder& setting = runtime_folder_setting();
    std::lock_guard lock(setting.mutex);
    setting.chosen = std::move(folder);
}

bool is_extension_origin(std::string_view argument) {
    if (argument.size() != kOriginBytes || !argument.starts_with(kOriginPrefix) || argument.back() != '/') return false;
    for (char letter : argument.substr(kOriginPrefix.size(), kExtensionIdLetters))
        if (letter < 'a' || letter > 'p') return false;
    return true;
}

bool maybe_host() {
    auto argument = first_argument();
    if (!argument || !is_extension_origin(*argument)) return false;

    // From here on this process is the browser's host, whatever happens. A reader that goes away must end a
    // direction with a write error, not end the process by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    auto socket_path = socket::path(runtime_folder());
    if (!socket_path) return true;
    auto connection = socket::connect(*socket_path);
    if (!connection) return true;
    socket::host(connection->get());
    return true;
}

} // namespace q0rv::chrome_bridge
