#include "native/computer/text_recognition.h"

#include "framework/fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

extern char** environ;

namespace native::computer {

namespace {

constexpr int kScreenDotsPerInch = 96;
// The helper refuses pictures beyond this side: screenshots are at most 1280 pixels on their longer side.
constexpr int kLargestSidePixels = 8192;
// The request's first line ("<width> <height> <milliseconds>") is a few dozen bytes.
constexpr std::size_t kLongestRequestLine = 64;
// The helper's allocations up to this size come from its heap, which keeps up to kLargestKeptHeap freed for the
// next picture (the largest mapping threshold the allocator takes: larger blocks are mapped and unmapped each time).
constexpr int kLargestKeptAllocation = 32 << 20;
constexpr int kLargestKeptHeap = 256 << 20;
// An answer of 96 words is a few kilobytes; far more than that is no answer of the helper's.
constexpr std::size_t kLargestAnswerBytes = 4u << 20;

using Clock = std::chrono::steady_clock;

// Grey levels of B, G, R, A pixels, into `grey` (kept from picture to picture: a window's levels are a megabyte).
void grey_levels(const capture::Image& image, std::vector<std::uint8_t>& grey) {
    grey.resize(static_cast<std::size_t>(image.width) * image.height);
    const std::uint8_t* pixel = image.pixels.data();
    for (std::size_t index = 0; index < grey.size(); ++index, pixel += 4)
        grey[index] = static_cast<std::uint8_t>((pixel[0] * 29u + pixel[1] * 150u + pixel[2] * 77u) >> 8);
}

} // namespace

void upscaled(std::span<const std::uint8_t> grey, int source_width, int source_height, int factor,
              std::vector<std::uint8_t>& out) {
    if (source_width <= 0 || source_height <= 0 || factor <= 0 ||
        grey.size() < static_cast<std::size_t>(source_width) * source_height) {
        out.clear();
        return;
    }
    const int width = source_width * factor, height = source_height * factor;
    out.resize(static_cast<std::size_t>(width) * height);
    // Output pixel x lies at source position (x + ½) / factor − ½, clamped at 0: in steps of 1 / (2 factor) that is
    // 2x + 1 − factor, so the weights are whole numbers and the result the exact bilinear value, rounded half up.
    const int steps = 2 * factor;
    struct Tap {
        int first, second, weight; // weight of `second`, out of `steps`; `first` takes the rest
    };
    auto taps = [&](int size, int source_size) {
        std::vector<Tap> list(static_cast<std::size_t>(size));
        for (int at = 0; at < size; ++at) {
            const int position = std::max(0, 2 * at + 1 - factor);
            const int first = std::min(position / steps, source_size - 1);
            list[static_cast<std::size_t>(at)] = {first, std::min(first + 1, source_size - 1), position - first * steps};
        }
        return list;
    };
    const std::vector<Tap> columns = taps(width, source_width), rows = taps(height, source_height);
    const unsigned whole = static_cast<unsigned>(steps * steps), half = whole / 2;
    std::vector<unsigned> mixed(static_cast<std::size_t>(source_width)); // one output row's two source rows, mixed
    for (int y = 0; y < height; ++y) {
        const Tap& row = rows[static_cast<std::size_t>(y)];
        const std::uint8_t* upper = &grey[static_cast<std::size_t>(row.first) * source_width];
        const std::uint8_t* lower = &grey[static_cast<std::size_t>(row.second) * source_width];
        const unsigned upper_weight = static_cast<unsigned>(steps - row.weight), lower_weight = row.weight;
        for (int x = 0; x < source_width; ++x)
            mixed[static_cast<std::size_t>(x)] = upper[x] * upper_weight + lower[x] * lower_weight;
        std::uint8_t* line = &out[static_cast<std::size_t>(y) * width];
        for (int x = 0; x < width; ++x) {
            const Tap& column = columns[static_cast<std::size_t>(x)];
            const unsigned sum = mixed[static_cast<std::size_t>(column.first)] * (steps - column.weight) +
                                 mixed[static_cast<std::size_t>(column.second)] * column.weight;
            line[x] = static_cast<std::uint8_t>((sum + half) / whole);
        }
    }
}

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue; // continuation byte
        units += c >= 0xF0 ? 2 : 1;       // four-byte sequences are surrogate pairs
    }
    return units;
}

fw::json text_targets_of(const std::vector<RecognisedWord>& words, int width, int height) {
    fw::json targets = fw::json::array();
    if (width <= 0 || height <= 0) return targets;
    for (const RecognisedWord& word : words) {
        if (word.confidence < kLowestWordConfidence) continue;
        std::size_t at = 0;
        while (at < word.text.size()) {
            while (at < word.text.size() && is_space(word.text[at]))
                ++at;
            std::size_t end = at;
            while (end < word.text.size() && !is_space(word.text[end]))
                ++end;
            if (end == at) break;
            if (targets.size() >= kMostTextTargets) return targets;
            std::string_view match(word.text.data() + at, end - at);
            at = end;
            if (utf16_units(match) > kLongestWordUnits) continue;
            targets.push_back({{"text", std::string(match)},
                               {"x", double(word.left) / width},
                               {"y", double(word.top) / height},
                               {"width", double(word.right - word.left) / width},
                               {"height", double(word.bottom - word.top) / height}});
        }
    }
    return targets;
}

// ---- the helper: one picture in on standard input, its words out on standard output ----

namespace {

bool read_exactly(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

struct Request {
    int width = 0;
    int height = 0;
    long milliseconds = 0; // how long recognition may take
    std::vector<std::uint8_t> grey;
};

// Reads into `request`, whose picture buffer is kept from request to request; false when no request came.
bool read_request(int fd, Request& request) {
    std::string line;
    while (true) {
        std::uint8_t byte = 0;
        if (!read_exactly(fd, &byte, 1)) return false;
        if (byte == '\n') break;
        if (line.size() == kLongestRequestLine) return false;
        line.push_back(static_cast<char>(byte));
    }
    const char* at = line.data();
    const char* end = line.data() + line.size();
    auto number = [&](auto& value) {
        while (at < end && *at == ' ')
            ++at;
        auto [next, error] = std::from_chars(at, end, value);
        at = next;
        return error == std::errc();
    };
    if (!number(request.width) || !number(request.height) || !number(request.milliseconds) || at != end)
        return false;
    if (request.width <= 0 || request.height <= 0 || request.width > kLargestSidePixels ||
        request.height > kLargestSidePixels || request.milliseconds <= 0)
        return false;
    request.grey.resize(static_cast<std::size_t>(request.width) * request.height);
    return read_exactly(fd, request.grey.data(), request.grey.size());
}

// The recogniser, loaded once for all the pictures the helper is sent; none when the model cannot be loaded.
std::unique_ptr<tesseract::TessBaseAPI> load_recogniser() {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    // Interface text is scattered labels, not a page of prose.
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    // Light text on dark ground is read as it is; trying every line inverted as well doubles the time.
    api->SetVariable("tessedit_do_invert", "0");
    return api;
}

// The words with their boxes in pixels of the picture as sent; none when recognition fails or runs past the
// request's time. `grey` holds the enlarged picture, kept from request to request.
std::optional<fw::json> recognise_request(tesseract::TessBaseAPI& api, const Request& request,
                                          std::vector<std::uint8_t>& grey) {
    upscaled(request.grey, request.width, request.height, kRecognitionUpscale, grey);
    const int width = request.width * kRecognitionUpscale, height = request.height * kRecognitionUpscale;
    api.SetImage(grey.data(), width, height, 1, width);
    api.SetSourceResolution(kScreenDotsPerInch * kRecognitionUpscale);
    // The recogniser stops itself at the request's time; the caller stops the helper at that moment anyway.
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(static_cast<int>(std::min<long>(request.milliseconds, INT_MAX)));
    if (api.Recognize(&monitor) != 0 || monitor.deadline_exceeded()) {
        api.Clear();
        return std::nullopt;
    }
    fw::json words = fw::json::array();
    std::unique_ptr<tesseract::ResultIterator> iterator(api.GetIterator());
    if (iterator) {
        do {
            std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_WORD));
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!text || !iterator->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
            words.push_back({{"text", std::string(text.get())},
                             {"confidence", iterator->Confidence(tesseract::RIL_WORD) / 100.0},
                             {"left", left / kRecognitionUpscale},
                             {"top", top / kRecognitionUpscale},
                             {"right", (right + kRecognitionUpscale - 1) / kRecognitionUpscale},
                             {"bottom", (bottom + kRecognitionUpscale - 1) / kRecognitionUpscale}});
        } while (iterator->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return words;
}

// Answers requests, one line each (the words as JSON, or null when recognition failed), until the program closes
// its end or sends something that is no request. The program's end closes when the program ends, however it ends,
// so an idle helper never outlives it.
[[noreturn]] void serve_recognitions() {
    // Every picture needs the same megabytes of the recogniser's own working memory again. Handed back to the system
    // after each picture, they came back as fresh pages, each a fault to clear, which cost a tenth of a
    // recognition: the helper keeps what it freed for the next picture instead.
    ::mallopt(M_MMAP_THRESHOLD, kLargestKeptAllocation);
    ::mallopt(M_TRIM_THRESHOLD, kLargestKeptHeap);
    const std::unique_ptr<tesseract::TessBaseAPI> api = load_recogniser();
    // Fresh megabytes cost a page fault every few kilobytes: the buffers of one picture serve the next.
    Request request;
    std::vector<std::uint8_t> enlarged;
    while (read_request(STDIN_FILENO, request)) {
        std::optional<fw::json> words = api ? recognise_request(*api, request, enlarged) : std::nullopt;
        // The recogniser may give text that is not UTF-8; such characters are replaced rather than failing the
        // answer. The compact form has no line break inside.
        std::string line = words ? words->dump(-1, ' ', false, fw::json::error_handler_t::replace) : "null";
        line += '\n';
        if (!write_all(STDOUT_FILENO, line)) break;
    }
    // Nothing of the program was started, so nothing is to be wound down.
    ::_exit(0);
}

// Read with plain system calls: this runs before the program's own start-up code.
std::vector<std::string> command_line() {
    std::string bytes;
    if (fw::Fd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC)); file) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
        arguments.emplace_back(bytes, at, end - at);
        at = end + 1;
    }
    return arguments;
}

// Start-up code with the earliest priority a program may use: it runs before every other part of the executable's
// own start-up, so a helper does nothing of the program but recognise.
__attribute__((constructor(101))) void recognise_when_started_as_helper() {
    const std::vector<std::string> arguments = command_line();
    if (arguments.size() == 2 && arguments[1] == kRecognitionHelperArgument) serve_recognitions();
}

// ---- the caller's side ----

// Waits until the socket is ready for `events` or the deadline passes; false on the deadline or an error of poll.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return true; // a hang-up or an error shows in the call that follows
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

// One answer line of the helper, without its line break; none on the deadline, an error, the helper's end or an
// oversized answer.
std::optional<std::string> receive_line(int fd, Clock::time_point deadline) {
    std::string answer;
    char buffer[16384];
    while (true) {
        if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return std::nullopt;
        answer.append(buffer, static_cast<std::size_t>(got));
        if (const std::size_t end = answer.find('\n'); end != std::string::npos) {
            // One request, one line: anything after it would belong to no request.
            if (end + 1 != answer.size()) return std::nullopt;
            answer.pop_back();
            return answer;
        }
        if (answer.size() > kLargestAnswerBytes) return std::nullopt;
    }
}

// The program's environment with one OpenMP thread for the helper; the program's own stays as it is.
std::vector<std::string> helper_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("OMP_THREAD_LIMIT=") || text.starts_with("OMP_NUM_THREADS=")) continue;
        entries.emplace_back(text);
    }
    entries.emplace_back("OMP_THREAD_LIMIT=1");
    return entries;
}

class SpawnSettings {
public:
    SpawnSettings() {
        ready_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (ready_ && posix_spawnattr_init(&attributes_) != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            ready_ = false;
        }
    }
    ~SpawnSettings() {
        if (!ready_) return;
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Standard input and output on `socket`, standard error discarded (the recogniser's warnings are noise here),
    // no other descriptor of the program, and every signal in its default state and unblocked.
    bool prepare(int socket) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        return ready_ && posix_spawn_file_actions_adddup2(&actions_, socket, STDIN_FILENO) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, socket, STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
               posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    bool ready_ = false;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// This executable started again as the helper, kept for the next pictures: starting it and loading the model take
// longer than reading the words of a window. One picture at a time.
class Helper {
public:
    // The helper's answer line to one request; none when it could not be had within the deadline, and then the
    // helper is stopped, so that the next request starts a fresh one.
    std::optional<std::string> ask(const std::string& line, std::span<const std::uint8_t> grey,
                                   Clock::time_point deadline) {
        if (!running() && !start()) return std::nullopt;
        std::optional<std::string> answer;
        if (send_all(socket_.get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
                     deadline) &&
            send_all(socket_.get(), grey, deadline))
            answer = receive_line(socket_.get(), deadline);
        if (!answer) stop();
        return answer;
    }

    // The grey levels of the picture being sent, kept for the next: a window's are a megabyte, and fresh memory
    // costs a page fault every few kilobytes.
    std::vector<std::uint8_t>& grey_buffer() { return grey_; }

private:
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1; // it ended (and is reaped now)
        socket_.reset();
        return false;
    }

    bool start() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        fw::Fd ours(pair[0]), theirs(pair[1]);
        SpawnSettings settings;
        if (!settings.prepare(theirs.get())) return false;
        std::string program = "/proc/self/exe", argument(kRecognitionHelperArgument);
        char* argv[] = {program.data(), argument.data(), nullptr};
        std::vector<std::string> environment = helper_environment();
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(), argv, envp.data()) != 0)
            return false;
        pid_ = pid;
        socket_ = std::move(ours);
        return true;
    }

    // Killed and reaped before this returns: a recognition past its wait is over when the caller is answered.
    void stop() {
        socket_.reset();
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    fw::Fd socket_;
    std::vector<std::uint8_t> grey_;
};

// Made once and never destroyed: a program that ends closes the helper's socket, which ends the helper.
std::timed_mutex& helper_mutex() {
    static auto* mutex = new std::timed_mutex;
    return *mutex;
}
Helper& helper() {
    static auto* helper = new Helper;
    return *helper;
}

std::optional<int> integer(const fw::json& word, const char* key) {
    auto found = word.find(key);
    if (found == word.end() || !found->is_number_integer()) return std::nullopt;
    const auto value = found->get<long long>();
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// The helper's answer read back; an entry of another shape is left out.
std::vector<RecognisedWord> words_of(std::string_view answer) {
    std::vector<RecognisedWord> words;
    auto parsed = fw::parse_json(answer);
    if (!parsed || !parsed->is_array()) return words;
    for (const fw::json& entry : *parsed) {
        if (!entry.is_object()) continue;
        auto text = entry.find("text");
        auto confidence = entry.find("confidence");
        auto left = integer(entry, "left"), top = integer(entry, "top");
        auto right = integer(entry, "right"), bottom = integer(entry, "bottom");
        if (text == entry.end() || !text->is_string() || confidence == entry.end() || !confidence->is_number() ||
            !left || !top || !right || !bottom)
            continue;
        words.push_back({text->get<std::string>(), confidence->get<double>(), *left, *top, *right, *bottom});
    }
    return words;
}

} // namespace

std::vector<RecognisedWord> recognise_words(const capture::Image& image, std::chrono::milliseconds wait) {
    if (image.empty() || image.width > kLargestSidePixels || image.height > kLargestSidePixels ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return {};
    const auto deadline = Clock::now() + wait;
    // A recognition of another thread holds the helper for at most its own wait.
    std::unique_lock lock(helper_mutex(), std::defer_lock);
    if (!lock.try_lock_until(deadline)) return {};
    const long milliseconds =
        std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    const std::string line =
        std::to_string(image.width) + " " + std::to_string(image.height) + " " + std::to_string(milliseconds) + "\n";
    std::vector<std::uint8_t>& grey = helper().grey_buffer();
    grey_levels(image, grey);
    std::optional<std::string> answer = helper().ask(line, grey, deadline);
    if (!answer) return {};
    return words_of(*answer);
}

fw::json text_targets(const capture::Image& image) {
    return text_targets_of(recognise_words(image), image.width, image.height);
}

} // namespace native::computer
