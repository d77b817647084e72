/*
 * Picks the logins of one site out of a CSV export and supplies the script that fills one into a
 * page. read_export loads a file of bounded size, matching_logins parses such bytes with read_csv
 * and keeps the rows whose address site_origin reduces to the wanted origin, and kFillScript tests
 * the origin again inside the page. The JSON pair carries a single login as text. Bad input gives
 * an empty result, without a reason.
 */
#include "native/browser/logins.h"

#include "framework/fd.h"
#include "framework/json.h"
#include "framework/url.h"
#include "framework/utf8.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace native::browser {

namespace {

constexpr int kHttpsPort = 443;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

std::optional<std::string> site_origin(std::string_view address) {
    auto url = fw::Url::parse(address);
    if (!url || ascii_lower(url->scheme) != "https") return std::nullopt;
    if (!url->host || url->host->empty()) return std::nullopt;
    if (!url->user.empty() || !url->password.empty()) return std::nullopt;
    std::string origin = "https://" + ascii_lower(*url->host);
    if (url->port && *url->port != kHttpsPort) origin += ":" + std::to_string(*url->port);
    return origin;
}

std::optional<std::vector<std::vector<std::string>>> read_csv(std::string_view bytes) {
    if (!fw::valid_utf8(bytes)) return std::nullopt;
    // Left in place, the mark would stick to the first header name and matching_logins would not
    // find that column.
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    // Every character that steers the reader is ASCII, and no byte of a longer UTF-8 sequence is, so walking
    // bytes splits the text exactly where walking characters would.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // just_closed is set by a closing quote, after which only a comma, a line end or the end of
    // the text may follow. It also tells a quoted empty field from no field at all.
    bool quoted = false, just_closed = false;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (quoted) {
            if (c == '"') {
                // A doubled quote stands for one: "a ""b""" reads as a "b".
                if (at + 1 < bytes.size() && bytes[at + 1] == '"') {
                    field += '"';
                    ++at;
                } else {
                    quoted = false;
                    just_closed = true;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            if (!field.empty() || just_closed) return std::nullopt;
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // A moved-from string has no guaranteed content, so it is emptied before reuse.
            field.clear();
            just_closed = false;
        } else if (c == '\r' || c == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') ++at;
            just_closed = false;
        } else {
            if (just_closed) return std::nullopt;
            field += c;
        }
    }
    if (quoted) return std::nullopt;
    // Ends a last row that has no line end. After "a,b\n" nothing is pending and no extra row
    // appears; "a," still gets its second, empty field.
    if (!field.empty() || !row.empty() || just_closed) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<Login> matching_logins(std::string_view bytes, std::string_view origin) {
    auto rows = read_csv(bytes);
    if (!rows || rows->empty()) return {};
    const std::vector<std::string>& header = rows->front();
    auto column = [&header](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t index = 0; index < header.size(); ++index)
            if (ascii_lower(header[index]) == name) return index;
        return std::nullopt;
    };
    const auto url = column("url"), username = column("username"), password = column("password");
    if (!url || !username || !password) return {};
    // With the columns at 0, 1 and 2 a row needs three cells; shorter rows, blank lines among
    // them, are skipped before they are indexed.
    const std::size_t widest = std::max({*url, *username, *password});
    std::vector<Login> logins;
    // The header row runs through here too, and drops out because its url cell is not an HTTPS
    // address.
    for (const std::vector<std::string>& row : *rows) {
        if (row.size() <= widest || row[*password].empty()) continue;
        if (site_origin(row[*url]) != origin) continue;
        logins.push_back({row[*username], row[*password]});
    }
    return logins;
}

std::optional<std::string> read_export(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a named pipe without a writer returns at once and the
    // regular-file test can refuse it.
    fw::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat info {};
    // Asked of the open descriptor, not the path, so the file measured is the file read.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The file grew after it was measured: it no longer counts.
        if (bytes.size() > limit) return std::nullopt;
    }
    return bytes;
}

std::string login_json(const Login& login) {
    return fw::json{{"password", login.password}, {"username", login.username}}.dump();
}

std::optional<Login> login_from_json(std::string_view text) {
    const auto parsed = fw::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const fw::json& value = *parsed;
    auto username = value.find("username"), password = value.find("password");
    if (username == value.end() || password == value.end() || !username->is_string() || !password->is_string())
        return std::nullopt;
    return Login{username->get<std::string>(), password->get<std::string>()};
}

// Uses site, username and password as given names and returns whether the password was filled. It
// needs exactly one visible password field not marked for a new password, in a form that posts to
// the site; a user name field is optional. Values go through the prototype's setter and an input
// event, so page code that overrides the field's own value property still sees the change. Filling
// the user name runs page handlers, which may alter the form, so origin, field and target are
// tested again before the password goes in.
const char* const kFillScript = R"(
const visible = (element) => !!element && !element.disabled && !element.readOnly &&
    element.getClientRects().length > 0 && getComputedStyle(element).visibility === 'visible';
const postsToSite = (form) => {
    try { return new URL(form.action, location.href).origin === site; } catch (error) { return false; }
};
if (location.origin !== site) return false;
const passwords = [...document.querySelectorAll('input[type=password]')]
    .filter((field) => visible(field) && field.autocomplete !== 'new-password');
if (passwords.length !== 1) return false;
const passwordField = passwords[0];
const form = passwordField.form;
if (!form || !postsToSite(form)) return false;
const usernameField = [...form.querySelectorAll(
    'input[autocomplete=username],input[type=email],input[type=text],input:not([type])')].find(visible);
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const put = (field, value) => {
    setValue.call(field, value);
    field.dispatchEvent(new Event('input', {bubbles: true}));
};
if (usernameField) put(usernameField, username);
if (location.origin !== site || !passwordField.isConnected || passwordField.form !== form || !postsToSite(form))
    return false;
put(passwordField, password);
return true;
)";

} // namespace native::browser
