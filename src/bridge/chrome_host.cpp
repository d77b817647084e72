// The bridge's streams: where its socket lives, the frames on every stream, and the browser's host relay.

#include "src/bridge/chrome_bridge.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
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

// Writes all of `parts` as one stream of bytes; `written` counts what went out, also when it fails part-way. Sockets
// are written with MSG_NOSIGNAL so that a vanished reader is an ordinary error; other descriptors (standard output)
// are written with writev(). Both hand the kernel every part in one call.
StreamResult<> write_all(int fd, bool is_socket, std::span<iovec> parts, std::size_t& written) {
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        ssize_t put = is_socket ? ::sendmsg(fd, &message, MSG_NOSIGNAL)
                                : ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(stream_error(os_text(errno)));
        }
        written += static_cast<std::size_t>(put);
        // Steps past what went out: whole parts, then the front of a part written only in part.
        auto left = static_cast<std::size_t>(put);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return {};
}

// The kind of file the descriptor is, as the type bits of its mode (test with S_ISSOCK, S_ISFIFO); 0, which is no
// kind, when it cannot be asked.
mode_t file_type(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_mode & S_IFMT : 0;
}

bool valid_length(std::size_t length) {
    return length >= 1 && length <= kMaxFrameBytes;
}

// Reads what the stream holds, up to `size` bytes, after waiting until it holds something. A socket is waited on with
// poll() for input alone: a thread blocked in read() on a socket is also woken every time the peer frees room in the
// socket's send buffer, which, while the other direction moves large frames, is thousands of wake-ups a second for
// nothing, each one paid for by the peer's reads.
ssize_t read_some(int fd, bool is_socket, std::uint8_t* data, std::size_t size) {
    if (!is_socket) return ::read(fd, data, size);
    while (true) {
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
        // An end, an error or a closed descriptor also ends the wait; the next recv() then says which.
        pollfd input{fd, POLLIN, 0};
        if (::poll(&input, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

// A whole frame, its length included, fits the reader's buffer.
constexpr std::size_t kLargestFrameBytes = kFrameHeaderBytes + kMaxFrameBytes;
// How much one read takes in ahead of need: many small frames at once, but little of a large frame that can be
// spliced instead.
constexpr std::size_t kReadAheadBytes = 64 << 10;
// Payloads from this size on go from the input to the output inside the kernel, without passing through the
// reader's buffer, where one of the two is a pipe.
constexpr std::size_t kSpliceFromBytes = 64 << 10;
// The width asked for the pipes to and from the browser: a whole largest frame.
constexpr int kPipeBytes = 1 << 20;
// The send buffer asked for the socket to the application: room for two largest frames, so a large frame spliced
// from the input pipe does not wait for the application to drain the one before it. The system may grant less.
constexpr int kSocketSendBytes = 2 << 20;

// The frames of one stream, read into one buffer that lives as long as the reader. A read takes in what the
// stream holds, up to kReadAheadBytes beyond need, so one read can bring several small frames; each is still
// handed on alone, as soon as it is whole.
class FrameReader {
public:
    explicit FrameReader(int fd) : FrameReader(fd, file_type(fd)) {}

    int fd() const { return fd_; }
    bool is_pipe() const { return pipe_; }

    // The next frame's payload length, checked before any of the payload is waited for. The frame then lies in
    // `buffered()`, whole or in part.
    StreamResult<std::uint32_t> next_length() {
        TRY(fill(kFrameHeaderBytes));
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.get() + begin_, kFrameHeaderBytes); // the machine's own byte order
        if (!valid_length(length)) return std::unexpected(stream_error(kInvalidSize));
        return length;
    }
    // What has been read of the current frame, its length first; at most `frame_bytes`.
    std::span<const std::uint8_t> buffered(std::size_t frame_bytes) const {
        return {buffer_.get() + begin_, std::min(frame_bytes, end_ - begin_)};
    }
    // Reads the rest of a frame of `frame_bytes` into the buffer; it is then `buffered(frame_bytes)`.
    StreamResult<> read_whole(std::size_t frame_bytes) { return fill(frame_bytes); }
    // Hands on what the buffer holds of the current frame; the rest, if any, was taken from the stream directly.
    void consume(std::size_t frame_bytes) { begin_ += std::min(frame_bytes, end_ - begin_); }
    // After a frame that had to be spliced, the next is likely large too: reads then take only what is needed, so
    // that little of a large frame passes through the buffer. A frame read whole brings the read-ahead back.
    void read_ahead(bool on) { read_ahead_ = on ? kReadAheadBytes : 0; }

private:
    FrameReader(int fd, mode_t type)
        : fd_(fd), pipe_(S_ISFIFO(type)), socket_(S_ISSOCK(type)),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kLargestFrameBytes)) {}

    // Reads until at least `wanted` bytes lie unconsumed; first moves them to the front when they would not fit.
    StreamResult<> fill(std::size_t wanted) {
        if (end_ - begin_ >= wanted) return {};
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ + wanted > kLargestFrameBytes) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ - begin_ < wanted) {
            const std::size_t room = std::min(kLargestFrameBytes - end_, wanted - (end_ - begin_) + read_ahead_);
            ssize_t got = read_some(fd_, socket_, buffer_.get() + end_, room);
            if (got > 0) {
                end_ += static_cast<std::size_t>(got);
            } else if (got == 0) {
                return std::unexpected(stream_error(kUnexpectedEnd));
            } else if (errno != EINTR) {
                return std::unexpected(stream_error(os_text(errno)));
            }
        }
        return {};
    }

    int fd_;
    bool pipe_;
    bool socket_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0; // the first byte not yet handed on
    std::size_t end_ = 0;   // one past the last byte read
    std::size_t read_ahead_ = kReadAheadBytes;
};

// Writes frames to one stream. What kind of stream it is, is asked once.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : FrameWriter(fd, file_type(fd)) {}

    // Bytes of one frame in one call to the kernel. `written` counts what went out, also when it fails.
    StreamResult<> write(std::span<const std::uint8_t> bytes, std::size_t& written) {
        iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        return write_all(fd_, socket_, std::span(&part, 1), written);
    }

    // Moves `size` bytes from `input` into this pipe inside the kernel. An end of `input` before the last one is
    // an unexpected end.
    StreamResult<> splice_from(int input, std::size_t size, std::size_t& written) {
        while (size > 0) {
            ssize_t moved = ::splice(input, nullptr, fd_, nullptr, size, SPLICE_F_MOVE);
            if (moved > 0) {
                size -= static_cast<std::size_t>(moved);
                written += static_cast<std::size_t>(moved);
            } else if (moved == 0) {
                return std::unexpected(stream_error(kUnexpectedEnd));
            } else if (errno != EINTR) {
                return std::unexpected(stream_error(os_text(errno)));
            }
        }
        return {};
    }

    // splice() needs a pipe on one side. Into a socket it cannot ask for MSG_NOSIGNAL, so a socket is spliced into
    // only where a vanished reader cannot end the process by the broken-pipe signal.
    bool can_splice_from(const FrameReader& reader) const {
        return pipe_ || (reader.is_pipe() && broken_pipe_ignored_);
    }

private:
    FrameWriter(int fd, mode_t type)
        : fd_(fd), socket_(S_ISSOCK(type)), pipe_(S_ISFIFO(type)),
          broken_pipe_ignored_(socket_ && broken_pipe_signal_ignored()) {}

    static bool broken_pipe_signal_ignored() {
        struct sigaction action {};
        return ::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
    }

    int fd_;
    bool socket_;
    bool pipe_;
    bool broken_pipe_ignored_;
};

// One frame from `reader` to `writer`: whole from the buffer when it is small, else what was read of it and then
// the rest spliced from the input.
StreamResult<> copy_frame(FrameReader& reader, FrameWriter& writer) {
    const std::uint32_t length = TRY(reader.next_length());
    const std::size_t frame_bytes = kFrameHeaderBytes + length;
    std::span<const std::uint8_t> buffered = reader.buffered(frame_bytes);
    std::size_t written = 0;
    StreamResult<> result;
    if (buffered.size() < frame_bytes && frame_bytes - buffered.size() >= kSpliceFromBytes &&
        writer.can_splice_from(reader)) {
        reader.read_ahead(false);
        result = writer.write(buffered, written);
        if (result) result = writer.splice_from(reader.fd(), frame_bytes - buffered.size(), written);
    } else {
        reader.read_ahead(true);
        TRY(reader.read_whole(frame_bytes));
        result = writer.write(reader.buffered(frame_bytes), written);
    }
    reader.consume(frame_bytes);
    if (!result) return std::unexpected(stream_error(result.error().text, written > 0));
    return {};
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

    std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                               iovec{const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    std::size_t written = 0;
    // A descriptor that is no socket (standard output) is written as a file.
    auto result = write_all(fd, S_ISSOCK(file_type(fd)), parts, written);
    if (!result) return std::unexpected(stream_error(result.error().text, written > 0));
    return {};
}

StreamError relay(int input, int socket) {
    FrameReader reader(input);
    FrameWriter writer(socket);
    while (true)
        if (auto copied = copy_frame(reader, writer); !copied) return std::move(copied).error();
}

void host(int socket, int input, int output) {
    // Wider pipes and a larger send buffer let a large frame pass in a few splices instead of one per 64 KiB, with
    // as few waits for the other side. Where the system refuses a size, the stream keeps its own.
    if (S_ISFIFO(file_type(input))) (void)::fcntl(input, F_SETPIPE_SZ, kPipeBytes);
    if (S_ISFIFO(file_type(output))) (void)::fcntl(output, F_SETPIPE_SZ, kPipeBytes);
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSocketSendBytes, sizeof kSocketSendBytes);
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
    (void)relay(socket, output);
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
