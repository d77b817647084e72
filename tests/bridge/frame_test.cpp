// Frames on the bridge's streams, the origin that starts the browser's host, and the bridge directory's checks.

#include "bridge/bridge_support.h"
#include "src/bridge/chrome_bridge.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace socket = q0rv::chrome_bridge::socket;
using bridge_test::frame_bytes;
using bridge_test::read_to_end;
using bridge_test::TempDir;
using bridge_test::text_of;
using bridge_test::write_raw;
using q0rv::chrome_bridge::Fd;
using q0rv::chrome_bridge::kInvalidSize;
using q0rv::chrome_bridge::kMaxFrameBytes;
using q0rv::chrome_bridge::kUnexpectedEnd;
using q0rv::chrome_bridge::kUnsafeDirectory;

// Two connected stream sockets, one held by each Fd. The tests end a stream by resetting one side,
// which lets a read on the other side reach its end instead of waiting.
struct SocketPair {
    Fd a, b;
    SocketPair() {
        int fds[2];
        // A constructor cannot use the fatal test assertions, so a failure ends the program here
        // rather than letting a test go on with descriptors that were never filled in.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// The integer's memory is copied as it stands, which gives the machine's own byte order: 5 becomes
// 05 00 00 00 on a little-endian machine. It lets a test send a header alone, with a length that
// is out of range or does not match what follows.
std::string length_bytes(std::uint32_t length) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
}

// The bytes are spelled out instead of built with frame_bytes, so a mistake shared by that helper
// and the code would still show. They are little-endian. The explicit 9 (4 length bytes and 5
// letters) is needed because the zeros would otherwise end the literal early.
TEST(BridgeFrames, AFrameIsItsNativeOrderLengthThenThePayload) {
    SocketPair pair;
    ASSERT_TRUE(socket::write_packet(pair.a.get(), std::string_view("hello")));
    pair.a.reset();
    EXPECT_EQ(read_to_end(pair.b.get()), std::string("\x05\x00\x00\x00hello", 9));

    SocketPair back;
    // Both frames go out in one write, so the second read succeeds only if the first took exactly
    // its own 9 bytes and nothing beyond them.
    ASSERT_TRUE(write_raw(back.a.get(), std::string("\x05\x00\x00\x00world", 9) + frame_bytes("{}")));
    auto first = socket::read_packet(back.b.get());
    auto second = socket::read_packet(back.b.get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(text_of(*first), "world");
    EXPECT_EQ(text_of(*second), "{}");
}

TEST(BridgeFrames, LengthsOutsideOneToAMillionAreRefusedBeforeAnyPayloadMoves) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    // Each limit is tried on both sides: 0 against 1, and kMaxFrameBytes + 1 against
    // kMaxFrameBytes. 0xFFFFFFFF is the largest length four bytes can state.
    const Case cases[] = {
        {0, false}, {kMaxFrameBytes + 1, false}, {0xFFFFFFFF, false}, {1, true}, {kMaxFrameBytes, true},
    };
    const std::string marker = "after the header";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Reading: a refused length leaves every following byte unread.
        SocketPair pair;
        // For a refused length the payload is a short marker instead of the stated number of
        // bytes. It must still be in the socket after read_packet has given up.
        std::string payload = c.accepted ? std::string(c.length, 'x') : marker;
        // The largest payload may not fit in the socket's buffer, so the writer needs its own
        // thread while read_packet drains the other side.
        std::thread writer([&] {
            write_raw(pair.a.get(), length_bytes(c.length) + payload);
            pair.a.reset();
        });
        auto read = socket::read_packet(pair.b.get());
        if (c.accepted) {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(text_of(*read), payload);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text, kInvalidSize);
            // Finding the marker whole shows that only the four header bytes were taken.
            // read_to_end can return because the writer closes its side.
            EXPECT_EQ(read_to_end(pair.b.get()), marker);
        }
        writer.join();

        // Writing: nothing at all goes out for a refused length. (A payload of 4 GiB is not worth building.)
        if (c.length == 0xFFFFFFFF) continue;
        SocketPair out;
        std::string sent(c.length, 'y');
        std::string received;
        std::thread reader([&] { received = read_to_end(out.b.get()); });
        auto written = socket::write_packet(out.a.get(), sent);
        // Closing the writing side is what ends read_to_end, so it has to come before the join,
        // which would otherwise wait forever.
        out.a.reset();
        reader.join();
        if (c.accepted) {
            ASSERT_TRUE(written) << written.error().text;
            EXPECT_EQ(received, frame_bytes(sent));
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().text, kInvalidSize);
            // Nothing was sent, so the stream still stands between two frames and is not torn.
            EXPECT_FALSE(written.error().torn);
            EXPECT_EQ(received, "");
        }
    }
}

TEST(BridgeFrames, AStreamThatEndsInsideAFrameIsAnUnexpectedEnd) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The stream ends before a header, inside a header and inside a payload. All three give the
    // same error, so a caller cannot tell an end between frames from a cut frame by its text.
    const Case cases[] = {
        {"nothing at all", ""},
        {"two of the four length bytes", std::string("\x05\x00", 2)},
        {"half the payload", std::string("\x05\x00\x00\x00he", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(write_raw(pair.a.get(), c.bytes));
        pair.a.reset();
        auto read = socket::read_packet(pair.b.get());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, kUnexpectedEnd);
    }
}

TEST(BridgeFrames, WritingToAVanishedReaderIsAnOrdinaryErrorWithNothingTorn) {
    SocketPair pair;
    // The reader is gone before the write starts, so not one byte of the frame can leave and torn
    // must stay false.
    pair.b.reset();
    // Without care this raises the broken-pipe signal, which would end the test program.
    auto written = socket::write_packet(pair.a.get(), std::string_view("{}"));
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().torn);
}

TEST(BridgeFrames, AWriteThatStopsPartWayThroughAFrameIsMarkedTorn) {
    SocketPair pair;
    // A small send buffer makes sure that a frame of the largest size cannot be taken in whole.
    int small = 4096;
    ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // 20,000 microseconds, or 20 ms. Without a limit the write would block forever, because the
    // other side stays open and is never read.
    timeval timeout{0, 20'000};
    ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // The peer never reads, so the frame cannot fit and the write runs out of time part-way.
    auto written = socket::write_packet(pair.a.get(), std::string(kMaxFrameBytes, 'x'));
    ASSERT_FALSE(written);
    // Part of the frame is already out, so a reader would take the start of any later frame as the
    // rest of this payload. The flag tells the caller that the stream cannot carry on.
    EXPECT_TRUE(written.error().torn);
}

// `frames` written into one socket, which is then closed, and relayed into another: how the relay ended, and all
// that came out of the other socket.
struct Relayed {
    q0rv::chrome_bridge::StreamError ended;
    std::string received;
};
// The relay runs on the calling thread between a writer and a reader thread, so large inputs
// cannot block on full buffers. If the relay stops early, the bytes it left unread must fit in the
// input socket, or the writer never finishes and its join hangs.
Relayed relay_between_sockets(const std::string& frames) {
    SocketPair input, out;
    std::thread writer([&] {
        write_raw(input.a.get(), frames);
        input.a.reset();
    });
    std::string received;
    std::thread reader([&] { received = read_to_end(out.b.get()); });
    auto ended = socket::relay(input.b.get(), out.a.get());
    // The reader collects until the end of the stream, so this side must be closed before the
    // join.
    out.a.reset();
    writer.join();
    reader.join();
    return {std::move(ended), std::move(received)};
}

TEST(BridgeFrames, RelayCopiesFramesUnchangedAndStopsAtTheFirstBadOne) {
    // Two good frames, then a zero length with bytes behind it. Only the first 11 + 70,004 bytes
    // may come out: neither the refused header nor the junk is passed on.
    auto [ended, received] = relay_between_sockets(frame_bytes("{\"a\":1}") + frame_bytes(std::string(70'000, 'z')) +
                                                   length_bytes(0) + "junk");
    EXPECT_EQ(ended.text, kInvalidSize);
    EXPECT_EQ(received, frame_bytes("{\"a\":1}") + frame_bytes(std::string(70'000, 'z')));
}

TEST(BridgeFrames, RelayHandsOnEachFrameWholeInAWriteOfItsOwn) {
    // Frames that arrive together in one read still leave one by one: a packet socket keeps each write apart.
    SocketPair input;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    Fd out_write(fds[0]), out_read(fds[1]);
    // Small and large payloads alternate, so a relay that joined small neighbours or split a large
    // frame would change the number or the content of the records.
    const std::vector<std::string> payloads = {"{}", std::string(1000, 'a'), "[1]", std::string(70'000, 'b'), "\"c\""};
    std::string all;
    for (const auto& payload : payloads)
        all += frame_bytes(payload);
    // Nobody reads the input yet, so all 71,028 bytes, headers included, must fit in the socket's
    // buffer. Much larger payloads would need a writer thread.
    ASSERT_TRUE(write_raw(input.a.get(), all));
    input.a.reset();
    std::vector<std::string> records;
    std::thread reader([&] {
        bridge_test::guard_reads(out_read.get());
        // A packet socket drops whatever part of a record does not fit the buffer, so this must
        // exceed the largest frame, here 70,004 bytes.
        std::string record(200'000, '\0');
        while (true) {
            ssize_t got = ::recv(out_read.get(), record.data(), record.size(), 0);
            // Zero is the end after out_write is closed and a negative value is an error. Either
            // one ends the thread so that it can be joined.
            if (got <= 0) return;
            records.emplace_back(record.data(), static_cast<std::size_t>(got));
        }
    });
    auto ended = socket::relay(input.b.get(), out_write.get());
    out_write.reset();
    reader.join();
    EXPECT_EQ(ended.text, kUnexpectedEnd);
    // The loop below indexes records by payload, so a wrong count has to stop the test first.
    ASSERT_EQ(records.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_TRUE(records[i] == frame_bytes(payloads[i])) << i;
}

TEST(BridgeFrames, RelayIntoAPipeCopiesLargeAndSmallFramesAndStopsAtAnEndInsideOne) {
    // The largest frames cannot sit whole in the input socket, so they are still arriving while they go out.
    SocketPair input;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd out_read(fds[0]), out_write(fds[1]);
    const std::string whole = frame_bytes("{}") + frame_bytes(std::string(kMaxFrameBytes, 'x')) + frame_bytes("[2]") +
                              frame_bytes(std::string(300'000, 'y')) + frame_bytes(std::string(kMaxFrameBytes, 'z'));
    // The header still promises kMaxFrameBytes, but only its 4 bytes and 499,996 payload bytes
    // follow before the stream ends.
    const std::string cut = frame_bytes(std::string(kMaxFrameBytes, 'w')).substr(0, 500'000);
    std::thread writer([&] {
        write_raw(input.a.get(), whole + cut);
        input.a.reset();
    });
    std::string received;
    std::thread reader([&] { received = read_to_end(out_read.get()); });
    auto ended = socket::relay(input.b.get(), out_write.get());
    out_write.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(ended.text, kUnexpectedEnd);
    // This must stop the test on failure: substr below throws if received is shorter than whole.
    ASSERT_GE(received.size(), whole.size());
    EXPECT_TRUE(received.compare(0, whole.size(), whole) == 0);
    // What went out of the cut frame is its own beginning, never more than arrived.
    EXPECT_TRUE(cut.starts_with(std::string_view(received).substr(whole.size())));
}

TEST(BridgeFrames, RelayBetweenSocketsCopiesRunsOfLargeFramesUnchanged) {
    // Frames of many sizes back to back, so that frames start at every kind of place in the relay's buffer.
    std::string frames;
    char fill = 'a';
    // Each frame gets its own letter, from 'a' to 'j', so bytes that land in the wrong frame
    // change the result even when the sizes agree.
    for (std::size_t size : {300'000u, 300'000u, 300'000u, 300'000u, 1u, 999'999u, 65'536u, 1'000'000u, 7u, 500'000u})
        frames += frame_bytes(std::string(size, fill++));
    auto [ended, received] = relay_between_sockets(frames);
    EXPECT_EQ(ended.text, kUnexpectedEnd);
    // The sizes are compared on their own because they print as two numbers, while a failed
    // comparison of the strings would print over 3.7 million characters each. That is why the next
    // check uses EXPECT_TRUE.
    EXPECT_EQ(received.size(), frames.size());
    EXPECT_TRUE(received == frames);
}

// How often the thread `thread_id` of this process has gone to sleep of its own accord so far.
long voluntary_sleeps(pid_t thread_id) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread_id) + "/status");
    // The match is made at the start of the line, which keeps the "nonvoluntary_ctxt_switches:"
    // line from being taken instead.
    constexpr std::string_view kField = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(kField)) return std::stol(line.substr(kField.size()));
    // Reached when the file cannot be opened, as for a thread that has ended, or when the field is
    // absent. Callers must check for it before subtracting.
    return -1;
}

TEST(BridgeFrames, TheHostsReaderOfTheApplicationSleepsWhileOnlyTheBrowserSends) {
    // Each read by the application frees room in the host's socket; that must not wake the host's thread that waits
    // for the application's frames, which has nothing to do all the while.
    constexpr int kFrames = 200;
    SocketPair application;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Fd input_read(in[0]), input_write(in[1]), output_read(out[0]), output_write(out[1]);
    // Written by the host's thread and polled by this one, hence atomic. Zero means that the
    // thread has not stored its id yet.
    std::atomic<pid_t> host_thread = 0;
    std::thread host([&] {
        // /proc names threads by the kernel's id, which std::thread does not offer. The count is
        // that of the thread that calls host, so the test relies on this thread being the one that
        // waits for the application.
        host_thread = ::gettid();
        socket::host(application.b.get(), input_read.get(), output_write.get());
    });
    std::thread browser([&] {
        const std::string frame = frame_bytes(std::string(kMaxFrameBytes, 'b'));
        for (int i = 0; i < kFrames; ++i)
            if (!write_raw(input_write.get(), frame)) return;
    });
    // The first frame has passed, so the host's thread has long been waiting for the application.
    ASSERT_TRUE(socket::read_packet(application.a.get()));
    ASSERT_TRUE(bridge_test::eventually([&] { return host_thread != 0; }));
    const long sleeps_before = voluntary_sleeps(host_thread);
    // Starts at one because the first frame was already read above.
    int received = 1;
    while (received < kFrames && socket::read_packet(application.a.get()))
        ++received;
    // Taken before the input is closed: ending the host could add sleeps of its own, and after the
    // join the thread's status file would be gone.
    const long sleeps_after = voluntary_sleeps(host_thread);
    browser.join();
    input_write.reset(); // the browser goes: the host ends
    host.join();
    EXPECT_EQ(received, kFrames);
    // Rules out the -1 of a failed reading, which would make the difference below meaningless.
    ASSERT_GE(sleeps_before, 0);
    // Woken for nothing, it would sleep again after nearly every frame.
    EXPECT_LE(sleeps_after - sleeps_before, 2);
}

// Calls made for sockets, such as send, fail on a pipe, so write_packet must work on both kinds of
// descriptor.
TEST(BridgeFrames, WritingAFrameToAPipeWritesTheSameBytesAsToASocket) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd out_read(fds[0]), out_write(fds[1]);
    std::string received;
    std::thread reader([&] { received = read_to_end(out_read.get()); });
    ASSERT_TRUE(socket::write_packet(out_write.get(), std::string_view("hello")));
    ASSERT_TRUE(socket::write_packet(out_write.get(), std::string(kMaxFrameBytes, 'p')));
    out_write.reset();
    reader.join();
    EXPECT_TRUE(received == frame_bytes("hello") + frame_bytes(std::string(kMaxFrameBytes, 'p')));
}

TEST(ExtensionOrigin, OnlyAnExtensionOriginAsTheBrowserPassesItStartsTheHost) {
    const std::string letters(32, 'a');
    struct Case {
        std::string argument;
        bool host;
    };
    // The second accepted origin holds each letter from 'a' to 'p' twice, which covers the whole
    // allowed range. Most refused ones differ from a good origin in a single point, so each shows
    // one rule at work.
    const Case cases[] = {
        {"chrome-extension://" + letters + "/", true},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", true},
        {"chrome-extension://" + letters, false},                     // without the final "/"
        {"chrome-extension://" + std::string(31, 'a') + "B/", false}, // an upper-case letter
        {"chrome-extension://" + std::string(31, 'a') + "q/", false}, // a letter after "p"
        {"chrome-extension://" + std::string(31, 'a') + "/", false},  // 31 letters
        {"chrome-extension://" + std::string(33, 'a') + "/", false},  // 33 letters
        {"chrome-extension://" + letters + "/x", false},              // further characters
        {"Chrome-extension://" + letters + "/", false},
        {"--guest", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(q0rv::chrome_bridge::is_extension_origin(c.argument), c.host) << c.argument;
}

TEST(BridgeDirectory, OnlyAPrivateRealDirectoryOfThisUserIsUsed) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        // Runs before socket::path and sets up what that call will find at the given path. Leaving
        // it empty means the directory is missing.
        std::function<void(const std::filesystem::path&)> prepare;
        bool usable;
        bool needs_root = false;
    };
    auto make_dir = [](mode_t mode) {
        return [mode](const std::filesystem::path& dir) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            // The mode given to mkdir is reduced by the process's umask, so only chmod makes sure
            // that the directory has exactly the bits under test.
            ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"missing: created", [](const std::filesystem::path&) {}, true},
        {"existing with mode 0700", make_dir(0700), true},
        {"mode 0755", make_dir(0755), false},
        {"group bits only", make_dir(0750), false},
        {"other execute bit only", make_dir(0701), false},
        {"a symbolic link to a good directory",
         [](const std::filesystem::path& dir) {
             auto target = dir.parent_path() / "target";
             // The target would pass on its own, so only the link itself can be the reason for the
             // refusal.
             ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
             std::filesystem::create_directory_symlink(target, dir);
         },
         false},
        {"a regular file", [](const std::filesystem::path& dir) { std::ofstream(dir) << "x"; }, false},
        {"owned by another user",
         [](const std::filesystem::path& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give a directory to another user, so this case is skipped for others and
        // the log line at the end says so.
        if (c.needs_root && !root) continue;
        // A fresh base for each case, so that no directory or link from an earlier one is found at
        // the same path.
        TempDir base;
        auto dir = base.path() / "bridge";
        c.prepare(dir);
        auto path = socket::path(dir);
        if (c.usable) {
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(*path, dir / "desktop.sock");
            struct stat status {};
            // lstat does not follow links, so this looks at the entry itself.
            ASSERT_EQ(::lstat(dir.c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            // For the missing directory this checks the mode that socket::path gave it, and for
            // the existing one that the mode was left at 0700.
            EXPECT_EQ(status.st_mode & 0777, 0700u);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error(), kUnsafeDirectory);
        }
    }
    if (!root) GTEST_LOG_(INFO) << "the other-owner case needs root and was left out";
}

TEST(BridgeDirectory, TheApplicationAndItsHostMeetInTheFolderOfThisUser) {
    // Written out here instead of asked from the code, since the application and the host must
    // arrive at the same name separately. The effective user id keeps users apart: id 1000 gives
    // /tmp/q0rv-chrome-1000.
    const std::filesystem::path fixed = "/tmp/q0rv-chrome-" + std::to_string(::geteuid());
    EXPECT_EQ(socket::default_directory(), fixed);
    // Nothing in this program chose another folder, as nothing in the application does.
    EXPECT_EQ(q0rv::chrome_bridge::runtime_folder(), fixed);
}

TEST(BridgeDirectory, OnlyTheLastComponentIsCreated) {
    TempDir base;
    // Both "missing" and "bridge" are absent. Creating "bridge" alone fails with ENOENT, and the
    // caller gets the system's text for it, not kUnsafeDirectory.
    auto path = socket::path(base.path() / "missing" / "bridge");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), std::strerror(ENOENT));
    EXPECT_FALSE(std::filesystem::exists(base.path() / "missing"));
}

} // namespace
