#pragma once
// Saved site logins: the site origin every site tool works on, the password CSV export of a password manager and
// the logins it holds for one origin, and the script that fills a sign-in form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native::browser {

// An export file larger than this counts as no file.
inline constexpr std::size_t kMaxExportBytes = 8'388'608;

// The text with ASCII letters in lower case and every other byte as it is.
std::string ascii_lower(std::string_view text);

// "https://" and the lower-case host, then ":" and the port when the address names one other than 443. Only plain
// HTTPS addresses with a host and without user name or password have one.
std::optional<std::string> site_origin(std::string_view address);

// The rows of a CSV text: quoted fields may hold commas, line breaks and doubled quotes; CR LF, CR and LF end rows;
// a final line end adds no row. A quote anywhere but at a field's start, text after a closing quote, or an open
// quote at the end rejects the whole text (nothing). One leading byte order mark is skipped; the bytes must be UTF-8.
std::optional<std::vector<std::vector<std::string>>> read_csv(std::string_view bytes);

struct Login {
    std::string username; // may be empty
    std::string password; // never empty
    bool operator==(const Login&) const = default;
};

// The logins of the export for one site origin, in file order, duplicates kept. The columns "url", "username" and
// "password" are found in the header row by their lower-case names.
std::vector<Login> matching_logins(std::string_view bytes, std::string_view origin);

// The whole file when it is a regular file of at most `limit` bytes; nothing otherwise.
std::optional<std::string> read_export(const std::filesystem::path& path, std::size_t limit = kMaxExportBytes);

// The body of a function of `site`, `username` and `password` that fills the page's one visible sign-in form
// posting to `site` and answers true only when it put the password in. The values arrive as arguments, never as
// script text.
extern const char* const kFillScript;

// The stored form of a login: {"username", "password"}; nothing when the text is not such an object.
std::string login_json(const Login& login);
std::optional<Login> login_from_json(std::string_view text);

} // namespace native::browser
