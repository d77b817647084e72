#include "framework/json.h"

#include "framework/utf8.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <locale.h>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace fw {

namespace {

constexpr std::string_view kNotJson = "The text is not valid JSON.";
constexpr std::string_view kDuplicateMember = "A JSON object names one member twice.";
constexpr std::string_view kTooDeep = "The JSON text nests arrays and objects more than {} deep.";

// From `at`, the first byte that a scanner of string contents must look at: a quote, a backslash, a control
// character or a byte outside ASCII. Looks at whole blocks only, so it may stop before such a byte when fewer than a
// block's bytes remain; the caller goes on byte by byte from there.
const unsigned char* skip_plain_text(const unsigned char* at, const unsigned char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - at >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash));
        // Compared as signed bytes, those outside ASCII are below the space too.
        marks = _mm_or_si128(marks, _mm_cmplt_epi8(block, space));
        if (const int mask = _mm_movemask_epi8(marks)) return at + std::countr_zero(static_cast<unsigned>(mask));
        at += 16;
    }
#else
    constexpr std::uint64_t kEveryByte = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    auto has_zero_byte = [](std::uint64_t word) { return (word - kEveryByte) & ~word & kHighBits; };
    while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        std::uint64_t marks = has_zero_byte(word ^ (kEveryByte * '"')) | has_zero_byte(word ^ (kEveryByte * '\\'));
        marks |= (word | ((word - kEveryByte * 0x20) & ~word)) & kHighBits;
        if (marks) return at;
        at += 8;
    }
#endif
    return at;
}

// A strict reader of one JSON value (RFC 8259) into `json`, accepting exactly what nlohmann's reader accepts and
// building the same values: a UTF-8 byte order mark may open the text; non-negative integers that fit are unsigned,
// negative ones signed, others and those that overflow 64 bits are doubles, and a double that overflows is refused.
// Strings are scanned eight bytes at a time while they hold plain ASCII. Members go straight into the object's map,
// whose insertion says whether the name was already there, so the strict reading needs no set of its own. Recursion
// stops at kMaxJsonDepth levels of arrays and objects: copying, comparing and writing a value recurse once per level
// too, so nothing deeper is ever built, not even half.
class Reader {
public:
    Reader(std::string_view text, bool strict)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()), strict_(strict) {}

    bool read(json& out) {
        if (end_ - at_ >= 3 && at_[0] == 0xEF && at_[1] == 0xBB && at_[2] == 0xBF) at_ += 3;
        skip_space();
        if (!value(out)) return false;
        skip_space();
        return at_ == end_;
    }
    bool duplicate() const { return duplicate_; }
    bool too_deep() const { return too_deep_; }

private:
    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }

    bool value(json& out) {
        if (at_ == end_) return false;
        switch (*at_) {
        case '{':
            return object(out);
        case '[':
            return array(out);
        case '"': {
            std::string text;
            if (!string(text)) return false;
            out = std::move(text);
            return true;
        }
        case 't':
            return literal("true", out, json(true));
        case 'f':
            return literal("false", out, json(false));
        case 'n':
            return literal("null", out, json(nullptr));
        default:
            return number(out);
        }
    }

    bool literal(std::string_view word, json& out, json meaning) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        out = std::move(meaning);
        return true;
    }

    // One more level of arrays and objects; false, and the reading over, past the limit. A failed reading never
    // comes back up, so only a completed array or object gives its level back.
    bool enter() {
        if (depth_ == kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    bool object(json& out) {
        if (!enter() || !object_body(out)) return false;
        --depth_;
        return true;
    }

    bool array(json& out) {
        if (!enter() || !array_body(out)) return false;
        --depth_;
        return true;
    }

    bool object_body(json& out) {
        ++at_; // {
        out = json::object();
        auto& members = *out.get_ptr<json::object_t*>();
        skip_space();
        if (at_ < end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        while (true) {
            if (at_ == end_ || *at_ != '"') return false;
            std::string name;
            if (!string(name)) return false;
            skip_space();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skip_space();
            json member;
            if (!value(member)) return false;
            auto [place, added] = members.try_emplace(std::move(name), std::move(member));
            if (!added) {
                // The plain reading keeps the last; the strict one goes on only to tell a broken text apart.
                duplicate_ = true;
                if (!strict_) place->second = std::move(member);
            }
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == '}') {
                ++at_;
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
            skip_space();
        }
    }

    bool array_body(json& out) {
        ++at_; // [
        out = json::array();
        auto& elements = *out.get_ptr<json::array_t*>();
        skip_space();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            return true;
        }
        while (true) {
            if (!value(elements.emplace_back())) return false;
            skip_space();
            if (at_ == end_) return false;
            if (*at_ == ']') {
                ++at_;
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
            skip_space();
        }
    }

    bool string(std::string& out) {
        ++at_; // "
        const unsigned char* run = at_;
        while (true) {
            at_ = skip_plain_text(at_, end_);
            if (at_ == end_) return false;
            const unsigned char c = *at_;
            if (c == '"') {
                out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(at_));
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(at_));
                if (!escape(out)) return false;
                run = at_;
            } else if (c < 0x80) {
                ++at_;
            } else if (!utf8_sequence()) {
                return false;
            }
        }
    }

    // One UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
    bool utf8_sequence() {
        const int length = sequence_at(std::string_view(reinterpret_cast<const char*>(at_), end_ - at_), 0);
        if (length < 0) return false;
        at_ += length;
        return true;
    }

    // Four hexadecimal digits after "\u"; -1 when they are not.
    long hex4() {
        if (end_ - at_ < 4) return -1;
        long value = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = at_[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return -1;
            value = value * 16 + digit;
        }
        at_ += 4;
        return value;
    }

    bool escape(std::string& out) {
        ++at_; // backslash
        if (at_ == end_) return false;
        const unsigned char c = *at_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(static_cast<char>(c));
            return true;
        case 'b':
            out.push_back('\b');
            return true;
        case 'f':
            out.push_back('\f');
            return true;
        case 'n':
            out.push_back('\n');
            return true;
        case 'r':
            out.push_back('\r');
            return true;
        case 't':
            out.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        long code = hex4();
        if (code < 0) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false; // a low surrogate alone
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(code));
        return true;
    }

    static void append_utf8(std::string& out, char32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool digits() {
        const unsigned char* first = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9')
            ++at_;
        return at_ != first;
    }

    bool number(json& out) {
        const unsigned char* first = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_) return false;
        if (*at_ == '0')
            ++at_;
        else if (*at_ < '1' || *at_ > '9' || !digits())
            return false;
        bool integral = true;
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            if (!digits()) return false;
            integral = false;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
            integral = false;
        }
        const char* begin = reinterpret_cast<const char*>(first);
        const char* end = reinterpret_cast<const char*>(at_);
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(begin, end, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(begin, end, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            }
        }
        // Integers past 64 bits become doubles too; a double past the largest is refused.
        const double value = to_double(std::string(begin, end));
        if (!std::isfinite(value)) return false;
        out = value;
        return true;
    }

    // The nearest double, read the same whatever the user's locale.
    static double to_double(const std::string& text) {
        static const locale_t c_numbers = newlocale(LC_NUMERIC_MASK, "C", nullptr);
        return strtod_l(text.c_str(), nullptr, c_numbers);
    }

    const unsigned char* at_;
    const unsigned char* end_;
    bool strict_;
    bool duplicate_ = false;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

Result<json> read(std::string_view text, bool strict) {
    // A raw NUL is never valid JSON: a text holding one is refused as such before anything else is said of it.
    if (text.find('\0') != std::string_view::npos) return fail(std::string(kNotJson));
    json value;
    Reader reader(text, strict);
    if (!reader.read(value)) {
        if (reader.too_deep()) return fail(fmt::format(kTooDeep, kMaxJsonDepth));
        return fail(std::string(kNotJson));
    }
    if (strict && reader.duplicate()) return fail(std::string(kDuplicateMember));
    return value;
}

} // namespace

Result<json> parse_json(std::string_view text) {
    return read(text, false);
}

Result<json> parse_json_strict(std::string_view text) {
    return read(text, true);
}

std::string to_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0; // the first byte not yet appended
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Whole blocks of plain ASCII at a time; anything else is looked at byte by byte.
        at = static_cast<std::size_t>(skip_plain_text(begin + at, end) - begin);
        if (at == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.substr(plain, at - plain));
        plain = at + 1;
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

} // namespace fw
