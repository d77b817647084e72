// Reads frames from a stream holding the fuzzer's bytes until the stream fails, and checks each step against a
// plain reading of the same bytes: the same payloads in the same order, and the same reason for stopping. Every
// payload read is also written back as a frame and must read back unchanged. The relay over the same bytes must
// copy exactly the whole frames that a plain reading finds.

#include "src/bridge/chrome_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

namespace socket = q0rv::chrome_bridge::socket;
using q0rv::chrome_bridge::Fd;

// A stream of exactly these bytes, read with plain read() like a pipe or a socket.
Fd stream_of(const std::uint8_t* data, std::size_t size) {
    Fd fd(::memfd_create("frames", MFD_CLOEXEC));
    if (!fd) std::abort();
    for (std::size_t done = 0; done < size;) {
        ssize_t put = ::write(fd.get(), data + done, size - done);
        if (put <= 0) std::abort();
        done += static_cast<std::size_t>(put);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
    return fd;
}

void check(bool holds) {
    if (!holds) std::abort();
}

// The relay over the same bytes hands on exactly the `end` bytes of whole frames before the first bad one, and
// stops for the same reason as the plain reading.
void check_relay(const std::uint8_t* data, std::size_t size, std::size_t end, std::string_view reason) {
    Fd input = stream_of(data, size);
    Fd output(::memfd_create("relayed", MFD_CLOEXEC));
    if (!output) std::abort();
    auto stopped = socket::relay(input.get(), output.get());
    check(stopped.text == reason);
    check(::lseek(output.get(), 0, SEEK_END) == static_cast<off_t>(end));
    if (end == 0) return; // an empty vector's storage is null, which memcmp must not be given even for no bytes
    std::vector<std::uint8_t> relayed(end);
    check(::pread(output.get(), relayed.data(), end, 0) == static_cast<ssize_t>(end));
    check(std::memcmp(relayed.data(), data, end) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fd stream = stream_of(data, size);
    std::size_t at = 0;
    while (true) {
        auto frame = socket::read_packet(stream.get());

        // The plain reading of the same place in the bytes.
        if (size - at < 4) {
            check(!frame && frame.error().text == q0rv::chrome_bridge::kUnexpectedEnd);
            check_relay(data, size, at, q0rv::chrome_bridge::kUnexpectedEnd);
            return 0;
        }
        std::uint32_t length;
        std::memcpy(&length, data + at, 4);
        if (length == 0 || length > q0rv::chrome_bridge::kMaxFrameBytes) {
            check(!frame && frame.error().text == q0rv::chrome_bridge::kInvalidSize);
            check_relay(data, size, at, q0rv::chrome_bridge::kInvalidSize);
            return 0;
        }
        if (size - at - 4 < length) {
            check(!frame && frame.error().text == q0rv::chrome_bridge::kUnexpectedEnd);
            check_relay(data, size, at, q0rv::chrome_bridge::kUnexpectedEnd);
            return 0;
        }
        check(frame.has_value());
        check(frame->size() == length && std::memcmp(frame->data(), data + at + 4, length) == 0);
        at += 4 + length;

        // Written back, it reads back the same.
        Fd copy(::memfd_create("copy", MFD_CLOEXEC));
        check(socket::write_packet(copy.get(), std::span<const std::uint8_t>(*frame)).has_value());
        check(::lseek(copy.get(), 0, SEEK_SET) == 0);
        auto again = socket::read_packet(copy.get());
        check(again.has_value() && *again == *frame);
    }
}
