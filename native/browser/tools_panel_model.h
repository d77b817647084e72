#pragma once
// What the browser's tools panel is drawn from and what it reports, free of any toolkit: the row model the
// interface sends, the report of a press, and the glass look shared with the comment bar as GTK CSS.

#include "framework/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace native::browser {

inline constexpr std::string_view kDefaultToolsTitle = "Browser tools";
inline constexpr std::string_view kFindNextLabel = "Find next";
inline constexpr std::string_view kFindInPageLabel = "Find in page";

// The index reported when the user dismisses the panel instead of pressing one of its buttons.
inline constexpr long kDismissed = -1;

// Buttons that are not "inline" keep their title this far from either side.
inline constexpr double kButtonInsetPoints = 9;
// Fields keep their text this far from either side and are centred vertically at this height.
inline constexpr double kFieldInsetPoints = 5;
inline constexpr double kFieldHeightPoints = 19;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

enum class ItemKind { symbol, button, input, textarea, strong, label };

struct ToolsItem {
    ItemKind kind = ItemKind::label;
    std::string text;
    std::string label; // accessibility label; the text when the model gives none
    long index = 0;
    Rect frame;
    std::optional<std::string> symbol;
    bool inline_title = false;
    bool disabled = false;
    std::string value;
    std::string placeholder;
};

struct ToolsModel {
    Rect frame;
    fw::json revision = 0; // echoed back exactly as the interface wrote it
    bool bright = false;
    std::string title{kDefaultToolsTitle};
    double content_height = 0;
    std::vector<ToolsItem> items;

    // Rows scroll only when they are taller than the panel.
    bool scrolls() const { return content_height > frame.height; }
    double rows_height() const { return std::max(content_height, frame.height); }
};

// Reads the model. Numbers that are absent or of another type read as 0, flags as false, texts as empty; nothing
// when the text is not JSON or not an object.
std::optional<ToolsModel> read_tools_model(std::string_view text);

// Where a control sits inside the rows once its kind's insets are applied.
Rect control_frame(const ToolsItem& item);

// The field behind each key of a report's values: every "input" and "textarea" under its index as decimal text,
// the later of two with the same index taking the key.
std::map<std::string, std::size_t> field_items(const std::vector<ToolsItem>& items);

// The index the "Find next" button reports, or -1 without one (the last such button counts).
long find_button_index(const std::vector<ToolsItem>& items);

// {"index", "revision", "values"}: values maps each field's index, as decimal text, to its text.
std::string tools_report(long index, const fw::json& revision, const std::map<std::string, std::string>& values);

// A colour as GTK CSS, each channel a fraction from 0 to 1 written as a percentage; GTK reads fractions of a percent.
std::string rgba(double red, double green, double blue, double alpha);

// The glass look as CSS for one widget's own style context: rounded corners of `radius` points, a light or dark
// tint, a thin bright border and a diagonal sheen; opaque when the desktop asks for less transparency.
std::string glass_css(double radius, bool bright, bool reduce_transparency);

} // namespace native::browser
