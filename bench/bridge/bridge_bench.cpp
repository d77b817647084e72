// The bridge's costs: request/reply round trips to a stand-in extension on the real socket, through `Bridge::call`
// and through the whole `chrome_call` command; and frame throughput through the browser's host relay against a
// direct socket copy of the same frames, against a direct copy through a pipe as wide as the host makes the
// browser's pipes, and (browser to application) against a bare loop that reads and checks each frame's length and
// splices its payload from such a pipe into the socket. The round trips are measured against the same request and
// reply on a bare socket pair. The ratios are printed at the end. With --paired_rounds=N, only the relay and its
// bare-splice floor run, batch against batch (see paired_rounds).

#include "bench/ratio_reporter.h"
#include "framework/json.h"
#include "framework/runtime.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/dispatch.h"
#include "support/fakes.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace socket = q0rv::chrome_bridge::socket;
using fw::json;
using q0rv::chrome_bridge::Fd;

std::pair<Fd, Fd> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {Fd(fds[0]), Fd(fds[1])};
}

std::pair<Fd, Fd> pipe_pair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    return {Fd(fds[0]), Fd(fds[1])};
}

// --- round trips -------------------------------------------------------------------------------------------------

// The application with its bridge on a private directory, and an extension that answers every request with its
// own "args" as the result. Made once: the bridge's threads live for the process, as in the application.
struct ServedBridge {
    std::string dir;
    testing_support::FakeApp app;
    std::shared_ptr<q0rv::Bridge> bridge = std::make_shared<q0rv::Bridge>();
    std::vector<q0rv::CommandRow> table = q0rv::bridge_commands();
    std::shared_ptr<testing_support::FakeWindow> window = app.add_window("main");
    std::shared_ptr<fw::Webview> webview =
        std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html", window);

    ServedBridge() {
        std::string pattern = "/tmp/q0rv-bridge-bench.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        app.registry().manage(bridge);
        q0rv::chrome_bridge::setup(app, dir + "/bridge");
        auto connection = socket::connect(dir + "/bridge/desktop.sock");
        if (!connection) std::abort();
        std::thread([connection = std::move(*connection)] {
            if (!socket::read_packet(connection.get())) return; // the greeting
            while (auto frame = socket::read_packet(connection.get())) {
                json request = json::parse(frame->begin(), frame->end());
                json reply{{"id", request["id"]}, {"result", request["args"]}};
                if (!socket::write_packet(connection.get(), reply.dump())) return;
            }
        }).detach();
        // Attached once a request no longer meets "no extension".
        while (true) {
            auto answer = bridge->call("report", nullptr);
            if (answer) break;
            if (answer.error() != q0rv::kChromeNotConnected) std::abort();
            std::this_thread::yield();
        }
        // The listener and the connection outlive their names.
        std::filesystem::remove_all(dir);
    }

    static ServedBridge& get() {
        static auto* served = new ServedBridge;
        return *served;
    }
};

void BridgeCallRoundTrip(benchmark::State& state) {
    auto& served = ServedBridge::get();
    json args{{"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
    for (auto _ : state) {
        auto answer = served.bridge->call("report", args);
        if (!answer) state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}

void ChromeCallRoundTrip(benchmark::State& state) {
    auto& served = ServedBridge::get();
    json arguments{{"operation", "report"},
                   {"args", {{"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}}}};
    for (auto _ : state) {
        std::promise<fw::Result<json>> answered;
        fw::Call call;
        call.command = "chrome_call";
        call.payload.body = arguments;
        call.webview = served.webview;
        call.responder = fw::Responder([&answered](fw::Result<json> result) { answered.set_value(std::move(result)); });
        q0rv::dispatch(served.table, call, served.app.runtime());
        auto answer = answered.get_future().get();
        if (!answer) state.SkipWithError(answer.error().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor of both: the same request and reply as frames on a bare socket pair, the reply made by the same kind of
// thread the same way, the request built and the reply read by the calling thread.
void DirectSocketRoundTrip(benchmark::State& state) {
    auto [caller, extension] = socket_pair();
    std::thread echo([fd = extension.get()] {
        while (auto frame = socket::read_packet(fd)) {
            json request = json::parse(frame->begin(), frame->end());
            json reply{{"id", request["id"]}, {"result", request["args"]}};
            if (!socket::write_packet(fd, reply.dump())) return;
        }
    });
    json args{{"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
    std::uint64_t id = 0;
    for (auto _ : state) {
        json request{{"id", ++id}, {"operation", "report"}, {"args", args}};
        if (!socket::write_packet(caller.get(), request.dump())) state.SkipWithError("the request was not written");
        auto frame = socket::read_packet(caller.get());
        if (!frame) {
            state.SkipWithError(frame.error().text.c_str());
            break;
        }
        json reply = json::parse(frame->begin(), frame->end());
        benchmark::DoNotOptimize(reply);
    }
    ::shutdown(caller.get(), SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

// The calling thread mostly waits for the extension, so only the wall-clock time says anything.
BENCHMARK(BridgeCallRoundTrip)->Arg(16)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ChromeCallRoundTrip)->Arg(16)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DirectSocketRoundTrip)->Arg(16)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- frame throughput --------------------------------------------------------------------------------------------

// Each iteration moves one batch of frames of one size; a batch is a few megabytes, so thread hand-offs stay small
// beside the copying.
constexpr std::size_t kBatchBytes = 4 << 20;
std::size_t frames_per_batch(std::size_t frame_bytes) {
    return std::max<std::size_t>(1, kBatchBytes / frame_bytes);
}

// A thread that writes one batch of frames to `fd` each time it is asked to, as the browser or the application
// would: each frame built once and written whole with one call, the same way into a socket or a pipe.
class BatchWriter {
public:
    BatchWriter(int fd, std::size_t frame_bytes)
        : frame_(frame_with(frame_bytes)), frames_(frames_per_batch(frame_bytes)), thread_([this, fd] {
              while (true) {
                  requested_.acquire();
                  if (stopping_) return;
                  for (std::size_t i = 0; i < frames_; ++i)
                      write_frame(fd);
              }
          }) {}
    ~BatchWriter() {
        stopping_ = true;
        requested_.release();
        thread_.join();
    }
    void request_batch() { requested_.release(); }
    std::size_t frames() const { return frames_; }

private:
    static std::string frame_with(std::size_t payload_bytes) {
        const auto length = static_cast<std::uint32_t>(payload_bytes);
        std::string frame(sizeof length, '\0');
        std::memcpy(frame.data(), &length, sizeof length);
        return frame + std::string(payload_bytes, 'f');
    }
    void write_frame(int fd) const {
        for (std::size_t done = 0; done < frame_.size();) {
            ssize_t put = ::write(fd, frame_.data() + done, frame_.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) std::abort();
            done += static_cast<std::size_t>(put);
        }
    }

    std::string frame_;
    std::size_t frames_;
    std::counting_semaphore<> requested_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Reads `frames` whole frames; why it could not, if it could not.
std::optional<std::string> read_frames(int fd, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
        auto frame = socket::read_packet(fd);
        if (!frame) return std::move(frame.error().text);
        benchmark::DoNotOptimize(frame->data());
    }
    return std::nullopt;
}

void read_batch(benchmark::State& state, int fd, std::size_t frames) {
    if (auto error = read_frames(fd, frames)) state.SkipWithError(error->c_str());
}

void count_bytes(benchmark::State& state, std::size_t frames) {
    auto frame_bytes = static_cast<std::int64_t>(frames) * (state.range(0) + 4);
    state.SetBytesProcessed(state.iterations() * frame_bytes);
}

// The timed loop of every frame benchmark: a batch of frames of the benchmark's size written into `input` by a
// thread of its own, and read whole from `output`.
void move_batches(benchmark::State& state, int input, int output) {
    BatchWriter writer(input, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        writer.request_batch();
        read_batch(state, output, writer.frames());
    }
    count_bytes(state, writer.frames());
}

// The baseline: the same frames written to a socket and read from its other end.
void DirectSocketCopy(benchmark::State& state) {
    auto [writing, reading] = socket_pair();
    move_batches(state, writing.get(), reading.get());
}

// The browser's own hop: the same frames through a pipe as wide as the host makes its pipes.
void DirectPipeCopy(benchmark::State& state) {
    auto [reading, writing] = pipe_pair();
    (void)::fcntl(writing.get(), F_SETPIPE_SZ, 1 << 20);
    move_batches(state, writing.get(), reading.get());
}

// Application to browser: socket, the host's reading loop, standard output.
void HostRelayToBrowser(benchmark::State& state) {
    auto [application, host_side] = socket_pair();
    auto [input_read, input_write] = pipe_pair();
    auto [output_read, output_write] = pipe_pair();
    std::thread host([&, socket = host_side.get()] { socket::host(socket, input_read.get(), output_write.get()); });
    move_batches(state, application.get(), output_read.get());
    // The browser closes the host's input: the relay thread shuts the socket down and the host returns.
    input_write.reset();
    host.join();
}

// Browser to application: standard input, the host's relay thread, socket.
void HostRelayToApplication(benchmark::State& state) {
    auto [application, host_side] = socket_pair();
    auto [input_read, input_write] = pipe_pair();
    auto [output_read, output_write] = pipe_pair();
    std::thread host([&, socket = host_side.get()] { socket::host(socket, input_read.get(), output_write.get()); });
    move_batches(state, input_write.get(), application.get());
    input_write.reset();
    host.join();
}

// The browser-to-application floor: the same frames through the same kind of pipe into the same kind of socket, moved
// by one thread the most direct way that still does the relay's work: it reads each frame's length, checks it, writes
// it to the socket and splices exactly the payload after it. The pipe and the socket's send buffer are as wide as the
// host makes them, so the two differ only in how the relay goes about the same work. (The host also waits for the
// application's frames on another thread; the floor has no such thread.)
constexpr int kHostPipeBytes = 1 << 20;
constexpr int kHostSocketSendBytes = 2 << 20;

bool read_all(int fd, void* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t got = ::read(fd, static_cast<char*>(data) + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool splice_all(int input, int socket, std::size_t size) {
    while (size > 0) {
        ssize_t moved = ::splice(input, nullptr, socket, nullptr, size, SPLICE_F_MOVE);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        size -= static_cast<std::size_t>(moved);
    }
    return true;
}

// Relays the frames of `input` into `socket` until the input ends or a length is out of bounds, then shuts the
// socket down, as the host does.
std::thread bare_splice(int input, int socket) {
    (void)::fcntl(input, F_SETPIPE_SZ, kHostPipeBytes);
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kHostSocketSendBytes, sizeof kHostSocketSendBytes);
    return std::thread([input, socket] {
        std::uint32_t length = 0;
        while (read_all(input, &length, sizeof length) && length >= 1 && length <= q0rv::chrome_bridge::kMaxFrameBytes &&
               ::send(socket, &length, sizeof length, MSG_NOSIGNAL) == sizeof length &&
               splice_all(input, socket, length)) {
        }
        ::shutdown(socket, SHUT_RDWR);
    });
}

void BareSpliceToApplication(benchmark::State& state) {
    auto [application, relay_side] = socket_pair();
    auto [input_read, input_write] = pipe_pair();
    std::thread splicer = bare_splice(input_read.get(), relay_side.get());
    move_batches(state, input_write.get(), application.get());
    input_write.reset();
    splicer.join();
}

constexpr std::int64_t kFrameSizes[] = {100, 1 << 10, 4 << 10, 64 << 10, 1'000'000};

void frame_sizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t size : kFrameSizes)
        benchmark->Arg(size);
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(DirectSocketCopy)->Apply(frame_sizes);
BENCHMARK(DirectPipeCopy)->Apply(frame_sizes);
BENCHMARK(HostRelayToBrowser)->Apply(frame_sizes);
BENCHMARK(HostRelayToApplication)->Apply(frame_sizes);
BENCHMARK(BareSpliceToApplication)->Apply(frame_sizes);

// --- paired rounds ------------------------------------------------------------------------------------------------

// Browser to application with frames of 1 MB: the host relay and its bare-splice floor are set up side by side and
// fed one batch each in turn, the order swapped every round, so that both meet the same load of a shared machine
// within a few milliseconds. Each round gives the floor's time over the relay's, which is the relay's throughput over
// the floor's; their median and spread are printed. Both are set up anew every kRoundsPerSetUp rounds, so that where
// the scheduler happens to place one side's threads for a while does not weigh on a whole run.
struct PairedSides {
    Fd relay_application, host_side, relay_input_read, relay_input_write, relay_output_read, relay_output_write;
    Fd floor_application, floor_side, floor_input_read, floor_input_write;
    std::thread host;
    std::thread splicer;

    // Which side is set up first alternates, as their threads' start may weigh on where they run.
    explicit PairedSides(bool relay_first) {
        if (relay_first) set_up_relay();
        set_up_floor();
        if (!relay_first) set_up_relay();
    }
    void set_up_relay() {
        std::tie(relay_application, host_side) = socket_pair();
        std::tie(relay_input_read, relay_input_write) = pipe_pair();
        std::tie(relay_output_read, relay_output_write) = pipe_pair();
        host = std::thread([socket = host_side.get(), input = relay_input_read.get(),
                            output = relay_output_write.get()] { socket::host(socket, input, output); });
    }
    void set_up_floor() {
        std::tie(floor_application, floor_side) = socket_pair();
        std::tie(floor_input_read, floor_input_write) = pipe_pair();
        splicer = bare_splice(floor_input_read.get(), floor_side.get());
    }
    // The browser closes both inputs: each side shuts its socket down and ends.
    ~PairedSides() {
        relay_input_write.reset();
        floor_input_write.reset();
        host.join();
        splicer.join();
    }
};

int paired_rounds(int rounds) {
    constexpr std::size_t kFrameBytes = 1'000'000;
    constexpr int kRoundsPerSetUp = 25;
    constexpr int kWarmUpRounds = 3;
    auto seconds = [](BatchWriter& writer, int fd) {
        const auto start = std::chrono::steady_clock::now();
        writer.request_batch();
        if (auto error = read_frames(fd, writer.frames())) {
            std::fprintf(stderr, "a batch was not read: %s\n", error->c_str());
            std::exit(1);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ratios;
    for (int done = 0; done < rounds; done += kRoundsPerSetUp) {
        PairedSides sides(done / kRoundsPerSetUp % 2 == 0);
        BatchWriter relay_writer(sides.relay_input_write.get(), kFrameBytes);
        BatchWriter floor_writer(sides.floor_input_write.get(), kFrameBytes);
        const int measured = std::min(kRoundsPerSetUp, rounds - done);
        for (int round = 0; round < kWarmUpRounds + measured; ++round) {
            double relay = 0;
            double floor = 0;
            if (round % 2 == 0) {
                relay = seconds(relay_writer, sides.relay_application.get());
                floor = seconds(floor_writer, sides.floor_application.get());
            } else {
                floor = seconds(floor_writer, sides.floor_application.get());
                relay = seconds(relay_writer, sides.relay_application.get());
            }
            if (round >= kWarmUpRounds) ratios.push_back(floor / relay);
        }
    }

    std::ranges::sort(ratios);
    auto at = [&ratios](double fraction) { return ratios[static_cast<std::size_t>(fraction * (ratios.size() - 1))]; };
    std::printf("HostRelayToApplication / BareSpliceToApplication throughput, frames of %zu bytes, %zu paired rounds: "
                "median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                kFrameBytes, ratios.size(), at(0.5), at(0.25), at(0.75), ratios.front(), ratios.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // As in the host process, which ignores the signal from its start.
    std::signal(SIGPIPE, SIG_IGN);
    // --paired_rounds=N runs only the paired rounds of the relay against its floor.
    constexpr std::string_view kPairedRounds = "--paired_rounds=";
    for (int i = 1; i < argc; ++i)
        if (std::string_view argument = argv[i]; argument.starts_with(kPairedRounds)) {
            const int rounds = std::atoi(argument.substr(kPairedRounds.size()).data());
            return rounds > 0 ? paired_rounds(rounds) : 1;
        }
    std::vector<bench_support::Ratio> ratios;
    // Names made here live as long as the ratios that point at them.
    std::vector<std::unique_ptr<std::string>> names;
    auto name = [&names](std::string text) { return names.emplace_back(std::make_unique<std::string>(text))->c_str(); };
    for (int bytes : {16, 64 << 10}) {
        const std::string size = std::to_string(bytes);
        for (const char* call : {"BridgeCallRoundTrip", "ChromeCallRoundTrip"})
            ratios.push_back({name(std::string(call) + " / DirectSocketRoundTrip, " + size + " bytes of arguments"),
                              name(std::string(call) + "/" + size), name("DirectSocketRoundTrip/" + size)});
    }
    // Each frame benchmark moves the same bytes per iteration, so throughput over its floor is the floor's time over
    // its own. Each relay against the direct socket copy; the browser's pipe against it too; and browser to
    // application against that pipe, which every frame from the browser crosses before the host can touch it, and
    // against the bare splice of that pipe into the socket, its fair floor.
    const std::pair<const char*, const char*> pairs[] = {
        {"DirectPipeCopy", "DirectSocketCopy"},
        {"HostRelayToBrowser", "DirectSocketCopy"},
        {"HostRelayToApplication", "DirectSocketCopy"},
        {"HostRelayToApplication", "DirectPipeCopy"},
        {"HostRelayToApplication", "BareSpliceToApplication"},
    };
    for (const auto& [measured, floor] : pairs)
        for (std::int64_t bytes : kFrameSizes) {
            const std::string size = std::to_string(bytes);
            ratios.push_back({name(std::string(measured) + " / " + floor + " throughput, frames of " + size + " bytes"),
                              name(std::string(floor) + "/" + size), name(std::string(measured) + "/" + size)});
        }
    return bench_support::run_with_ratios(argc, argv, std::move(ratios));
}
