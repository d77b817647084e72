/*
 * Asks the user through a GTK save dialog where to put a block of bytes, then writes it so that
 * the path holds either its old content or the complete new one. The entry point shows the dialog
 * and returns without waiting; a heap-allocated record carries the bytes and the callbacks to the
 * response handler. That handler writes the file if a path was accepted, reports one status, and
 * deletes the record, which triggers the caller's release callback. The atomic write uses nothing
 * of the dialog.
 */
#include "native/local_data/save_panel.h"

#include "framework/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDialogTitle = "Save";
constexpr const char* kSaveLabel = "_Save";
constexpr const char* kCancelLabel = "_Cancel";
// Attempts at a free temporary name before giving up; a clash needs another writer using the same random names.
constexpr int kTemporaryNameAttempts = 16;

std::string system_error_text(int error) {
    return std::strerror(error);
}

// One write may take only part of the span: if 4 of 10 bytes go out, the loop continues with the
// other 6. An interrupted call is repeated, and an empty span succeeds without writing.
fw::Result<> write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fw::fail(system_error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

fw::Result<> flush_to_disk(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return fw::fail(system_error_text(errno));
    return {};
}

// Ten base-36 digits, lowest first: 37 gives "1100000000". If the random source fails, process id
// and time stand in; the exclusive open still detects a clash.
std::string random_suffix() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value)
        value = static_cast<uint64_t>(::getpid()) ^ ::time(nullptr);
    constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 10; ++i, value /= kDigits.size())
        suffix.push_back(kDigits[value % kDigits.size()]);
    return suffix;
}

// Lives from the call that shows the dialog until its response. `bytes` is borrowed, while the
// dialog reference is owned and dropped here.
struct Pending {
    std::string name;
    const uint8_t* bytes;
    size_t length;
    quorv_save_done_fn done;
    void* context;
    quorv_save_release_fn release;
    GtkFileChooserNative* dialog = nullptr;

    ~Pending() {
        if (release) release(context);
        if (dialog) g_object_unref(dialog);
    }
    void answer(int32_t status) const {
        if (done) done(context, status);
    }
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    // Stays the answer when the dialog is accepted but yields no local file name.
    int32_t status = kSaveCancelled;
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (chosen) {
            auto written = native::write_file_atomically(chosen, std::span(pending->bytes, pending->length));
            if (!written) g_printerr("Q0RV save dialog: %s: %s\n", chosen, written.error().c_str());
            status = written ? kSaveSaved : kSaveFailed;
            g_free(chosen);
        }
    }
    // Must precede the delete, whose destructor hands `context` to the release callback.
    pending->answer(status);
    delete pending;
}

GtkWindow* active_window() {
    GApplication* application = g_application_get_default();
    if (!application || !GTK_IS_APPLICATION(application)) return nullptr;
    return gtk_application_get_active_window(GTK_APPLICATION(application));
}

} // namespace

namespace native {

fw::Result<> write_file_atomically(const std::string& path, std::span<const uint8_t> bytes) {
    const std::string::size_type slash = path.rfind('/');
    // "a.png" gives ".", "/a.png" gives "/", and "/tmp/a.png" gives "/tmp". The temporary file
    // goes in this folder because a rename cannot cross file systems.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);

    struct stat existing {};
    const bool replaces = ::stat(path.c_str(), &existing) == 0;
    if (replaces && S_ISDIR(existing.st_mode)) return fw::fail(system_error_text(EISDIR));

    std::string temporary;
    fw::Fd file;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
        // A name of its own length: the chosen name may already be as long as the file system allows.
        temporary = folder + "/.q0rv-save-" + random_suffix() + ".part";
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file && errno != EEXIST) return fw::fail(system_error_text(errno));
    }
    if (!file) return fw::fail(system_error_text(EEXIST));

    // Gathers the steps that follow creation, so one unlink below covers their failures.
    auto written = [&]() -> fw::Result<> {
        TRY(write_all(file.get(), bytes));
        // Carries over the replaced file's permissions: 0100644 & 07777 leaves 0644. A new file
        // keeps 0666 reduced by the umask.
        if (replaces && ::fchmod(file.get(), existing.st_mode & 07777) != 0) return fw::fail(system_error_text(errno));
        // The content must be on disk before the rename makes it the file, or a crash could leave it empty.
        TRY(flush_to_disk(file.get()));
        // Closing can report a delayed write error, so it comes before the rename, while the old
        // file is still in place.
        if (file.close() != 0) return fw::fail(system_error_text(errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0) return fw::fail(system_error_text(errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename lives in the folder: it is durable once the folder is. The file is complete either way.
    fw::Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory) (void)flush_to_disk(directory.get());
    return {};
}

} // namespace native

// `name` is copied and null becomes empty, but `bytes` must stay valid until `release` runs.
extern "C" void quorv_save_preview_media(const char* name, const uint8_t* bytes, size_t length, quorv_save_done_fn done,
                                         void* context, quorv_save_release_fn release) {
    auto* pending = new Pending{name ? name : "", bytes, length, done, context, release};
    pending->dialog = gtk_file_chooser_native_new(kDialogTitle, active_window(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  kSaveLabel, kCancelLabel);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, pending->name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}
