#include "framework/updater/install.h"

#include "framework/fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <linux/close_range.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fw {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoExecutablePath = "The application's executable could not be found: {}";
constexpr std::string_view kNotApplicationFolder =
    "The application folder {} does not hold the application's resources/ folder, so it is not replaced.";
constexpr std::string_view kNoTemporaryFolder = "A folder for the update could not be made beside {}: {}";
constexpr std::string_view kUnreadableArchive = "The update archive could not be read: {}";
constexpr std::string_view kAbsoluteEntry = "The update archive names a file by an absolute path: {}";
constexpr std::string_view kParentEntry = "The update archive names a file outside its folder: {}";
constexpr std::string_view kUnnamedEntry = "The update archive holds an entry without a readable name.";
constexpr std::string_view kUnwritableEntry = "The update could not be unpacked at {}: {}";
constexpr std::string_view kNoNewExecutable = "The update archive does not hold the application's executable {}.";
constexpr std::string_view kSwapFailed = "The application folder could not be replaced: {}";
constexpr std::string_view kOldFolderLeft = "Q0RV updater: the previous application folder stays at {}: {}";
constexpr std::string_view kRelaunchFailed = "The update was installed, but the application could not restart: {}";

// Extraction rules: keep modes and times, never follow or write through a symbolic link, never step out with "..".
// Absolute names are refused before this point, since every entry is placed under the target folder by name.
constexpr int kExtractFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
constexpr std::size_t kArchiveBlockBytes = 64 * 1024;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string system_error_text(int error) {
    return std::generic_category().message(error);
}

// An entry's name as a path inside the archive's folder: "./" prefixes dropped; an empty result is the folder
// itself. Absolute names and ".." parts are refused.
Result<std::string> relative_name(std::string_view name) {
    if (name.starts_with('/')) return fail(fmt::format(fmt::runtime(kAbsoluteEntry), name));
    for (auto part : fs::path(name)) {
        if (part == "..") return fail(fmt::format(fmt::runtime(kParentEntry), name));
    }
    while (name.starts_with("./"))
        name.remove_prefix(2);
    while (name.starts_with('/'))
        name.remove_prefix(1);
    if (name == ".") name = {};
    return std::string(name);
}

Result<> copy_data(archive* reader, archive* writer, const fs::path& target) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return {};
        if (status < ARCHIVE_WARN)
            return fail(fmt::format(fmt::runtime(kUnreadableArchive), archive_error_string(reader)));
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
            return fail(fmt::format(fmt::runtime(kUnwritableEntry), target.string(), archive_error_string(writer)));
    }
}

bool is_executable_file(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

void sync_path(const fs::path& path) {
    fw::Fd handle(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (handle) ::fsync(handle.get());
}

// The unpacked files reach the disk before the swap makes them the application, so a crash right after the swap
// cannot leave a half-written application in place.
void sync_tree(const fs::path& folder) {
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
        if (entry->is_symlink()) continue;
        sync_path(entry->path());
    }
    sync_path(folder);
}

} // namespace

Result<Installation> Installation::of_process(int argc, char** argv) {
    std::error_code error;
    fs::path executable = fs::canonical("/proc/self/exe", error);
    if (error) return fail(fmt::format(fmt::runtime(kNoExecutablePath), error.message()));
    Installation installation{std::move(executable), {}};
    for (int index = 0; index < argc; ++index)
        installation.arguments.emplace_back(argv[index]);
    return installation;
}

Result<> extract_release(std::span<const std::uint8_t> bytes, const fs::path& folder) {
    std::error_code error;
    // Symbolic links are refused along the whole target path, so the folder is named by its real path.
    const fs::path root = fs::canonical(folder, error);
    if (error) return fail(fmt::format(fmt::runtime(kUnwritableEntry), folder.string(), error.message()));

    Reader reader(archive_read_new(), archive_read_free);
    Writer writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return fail(fmt::format(fmt::runtime(kUnreadableArchive), "out of memory"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), kExtractFlags);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(fmt::format(fmt::runtime(kUnreadableArchive), archive_error_string(reader.get())));

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN)
            return fail(fmt::format(fmt::runtime(kUnreadableArchive), archive_error_string(reader.get())));

        const char* raw_name = archive_entry_pathname(entry);
        if (!raw_name) return fail(std::string(kUnnamedEntry));
        std::string name = TRY(relative_name(raw_name));
        if (name.empty()) continue; // the archive's own folder: the target folder stands for it
        const fs::path target = root / name;
        archive_entry_copy_pathname(entry, target.c_str());
        if (const char* link = archive_entry_hardlink(entry)) {
            std::string link_name = TRY(relative_name(link));
            archive_entry_copy_hardlink(entry, (root / link_name).c_str());
        }

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return fail(fmt::format(fmt::runtime(kUnwritableEntry), name, archive_error_string(writer.get())));
        if (archive_entry_size(entry) > 0) TRY(copy_data(reader.get(), writer.get(), name));
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return fail(fmt::format(fmt::runtime(kUnwritableEntry), name, archive_error_string(writer.get())));
    }
    // Folder modes and times are set last, once nothing more is written into them.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return fail(fmt::format(fmt::runtime(kUnwritableEntry), root.string(), archive_error_string(writer.get())));
    return {};
}

Result<> install_release(std::span<const std::uint8_t> bytes, const Installation& installation) {
    const fs::path folder = installation.folder();
    std::error_code error;
    // The whole folder is replaced, so it must be the application's own folder and nothing larger.
    if (!fs::is_directory(folder / "resources", error))
        return fail(fmt::format(fmt::runtime(kNotApplicationFolder), folder.string()));
    struct stat folder_info;
    if (::stat(folder.c_str(), &folder_info) != 0)
        return fail(fmt::format(fmt::runtime(kNoTemporaryFolder), folder.string(), system_error_text(errno)));

    // A sibling, so that the swap is a rename within one file system.
    std::string pattern =
        (folder.parent_path() / fmt::format(".{}.update-XXXXXX", folder.filename().string())).string();
    if (!::mkdtemp(pattern.data()))
        return fail(fmt::format(fmt::runtime(kNoTemporaryFolder), folder.string(), system_error_text(errno)));
    const fs::path staging = pattern;
    auto discard = [&](std::string message) -> Result<> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(std::move(message));
    };

    if (auto extracted = extract_release(bytes, staging); !extracted) return discard(extracted.error());
    const fs::path new_executable = staging / installation.executable.filename();
    if (!is_executable_file(new_executable))
        return discard(fmt::format(fmt::runtime(kNoNewExecutable), installation.executable.filename().string()));
    ::chmod(staging.c_str(), folder_info.st_mode & 07777);
    sync_tree(staging);

    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
        return discard(fmt::format(fmt::runtime(kSwapFailed), system_error_text(errno)));
    sync_path(folder.parent_path());

    // The staging name now holds the previous application; the update stands whether or not it can be removed.
    fs::remove_all(staging, error);
    if (error) std::cerr << fmt::format(fmt::runtime(kOldFolderLeft), staging.string(), error.message()) << '\n';
    return {};
}

Result<> relaunch(const Installation& installation) {
    std::vector<std::string> arguments = installation.arguments;
    if (arguments.empty()) arguments.push_back(installation.executable.string());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The new instance starts clean: it must not inherit this one's sockets and files, which would keep their
    // addresses and locks taken.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(installation.executable.c_str(), argv.data());
    return fail(fmt::format(fmt::runtime(kRelaunchFailed), system_error_text(errno)));
}

} // namespace fw
