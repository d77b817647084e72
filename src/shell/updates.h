#pragma once
// Self-update: the update found by the last check and its verified archive, and the two commands that prepare and
// install it.

#include "framework/async_mutex.h"
#include "framework/json.h"
#include "framework/updater/updater.h"
#include "src/shell/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q0rv {

// A release whose archive has passed the signature check for that very release. Only ever stored whole.
struct PendingRelease {
    fw::UpdateRelease release;
    std::vector<std::uint8_t> archive;
};

// One holder at a time, across check, download and verification, and by install. Empty at start.
struct PendingUpdate {
    fw::AsyncMutex lock;
    std::optional<PendingRelease> pending; // read and written only by the holder of `lock`
};

// One progress message of a download, sent to the page that asked for the update.
struct UpdateProgress {
    enum class Phase { downloading, verifying };
    Phase phase = Phase::downloading;
    std::string version;
    std::optional<std::uint32_t> percent; // downloading only; none is sent as null

    // {"phase":"downloading","version":V,"percent":P} or {"phase":"verifying","version":V}, keys in that order.
    fw::ordered_json to_json() const;
};

// The percent that the bytes received so far stand for: received × 100 ÷ total in whole numbers, the product
// saturating, and never above 99. None without a total, or with a total of 0.
std::optional<std::uint32_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// Follows one download chunk by chunk and tells when a downloading message is due: only when the percent differs
// from the last one sent. The download's first message, with no percent, counts as sent.
class DownloadProgress {
public:
    // The percent to send after this chunk (an empty inner value stands for null), or nothing to send.
    std::optional<std::optional<std::uint32_t>> add_chunk(std::uint64_t bytes, std::optional<std::uint64_t> total);

private:
    std::uint64_t received_ = 0;
    std::optional<std::uint32_t> last_sent_;
};

// prepare_desktop_update (onProgress: a channel) and install_desktop_update (version: text).
std::vector<CommandRow> update_commands();

} // namespace q0rv
