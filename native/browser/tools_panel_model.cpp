/*
 * Turns the interface's JSON into a ToolsModel, and an index with the field texts back into JSON.
 * Reading is lenient: only text that is not a JSON object is refused, while a missing or mistyped
 * member falls back to a default. The other functions work on plain values without GTK: where a
 * control sits in its row, which items are fields, which button the find field triggers, and the
 * CSS of the glass. The revision passes through as it came, so a report can be matched to its
 * model.
 */
#include "native/browser/tools_panel_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace native::browser {

namespace {

double number(const fw::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool flag(const fw::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::string> text(const fw::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Whole numbers towards zero, held inside the range of the report's integers.
long integer(const fw::json& object, const char* key) {
    const double value = std::trunc(number(object, key));
    return static_cast<long>(std::clamp(value, static_cast<double>(LONG_MIN), static_cast<double>(LONG_MAX)));
}

Rect rect(const fw::json& object) {
    return {number(object, "x"), number(object, "y"), number(object, "w"), number(object, "h")};
}

ItemKind kind_of(const std::optional<std::string>& kind) {
    if (!kind) return ItemKind::label;
    if (*kind == "symbol") return ItemKind::symbol;
    if (*kind == "button") return ItemKind::button;
    if (*kind == "input") return ItemKind::input;
    if (*kind == "textarea") return ItemKind::textarea;
    if (*kind == "strong") return ItemKind::strong;
    // An unknown kind becomes a plain label, so its text is still shown.
    return ItemKind::label;
}

ToolsItem read_item(const fw::json& object) {
    ToolsItem item;
    if (!object.is_object()) return item;
    item.kind = kind_of(text(object, "kind"));
    item.text = text(object, "text").value_or("");
    // The find field and find_button_index are recognised by label, so an item with only a text is
    // matched by that text.
    item.label = text(object, "label").value_or(item.text);
    item.index = integer(object, "index");
    item.frame = rect(object);
    item.symbol = text(object, "symbol");
    item.inline_title = flag(object, "inline");
    item.disabled = flag(object, "disabled");
    item.value = text(object, "value").value_or("");
    item.placeholder = text(object, "placeholder").value_or("");
    return item;
}

} // namespace

std::string rgba(double red, double green, double blue, double alpha) {
    // Channels run from 0 to 1 and are written as percentages: 0.075, 0.12, 0.19 and 0.48 give
    // rgba(7.5%, 12%, 19%, 0.48).
    return fmt::format("rgba({:g}%, {:g}%, {:g}%, {:g})", red * 100, green * 100, blue * 100, alpha);
}

std::optional<ToolsModel> read_tools_model(std::string_view source) {
    auto parsed = fw::parse_json(source);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const fw::json& object = *parsed;
    ToolsModel model;
    model.frame = rect(object);
    // Kept as JSON instead of being converted, so that tools_report can send back the same number.
    if (auto found = object.find("revision"); found != object.end() && found->is_number()) model.revision = *found;
    model.bright = flag(object, "bright");
    model.title = text(object, "title").value_or(std::string(kDefaultToolsTitle));
    model.content_height = number(object, "contentHeight");
    if (auto items = object.find("items"); items != object.end() && items->is_array())
        for (const fw::json& item : *items)
            model.items.push_back(read_item(item));
    return model;
}

Rect control_frame(const ToolsItem& item) {
    Rect frame = item.frame;
    if (item.kind == ItemKind::button && !item.inline_title) {
        frame.x += kButtonInsetPoints;
        frame.width -= 2 * kButtonInsetPoints;
    } else if (item.kind == ItemKind::input) {
        // Centres a field of kFieldHeightPoints in its row: a row 10 points taller moves the top
        // down by 5 and takes 10 off the height. A row lower than the field gives 0 and keeps its
        // own height.
        const double vertical = std::max(0.0, (frame.height - kFieldHeightPoints) / 2);
        frame.x += kFieldInsetPoints;
        frame.width -= 2 * kFieldInsetPoints;
        frame.y += vertical;
        frame.height -= 2 * vertical;
    }
    // The insets can exceed a narrow frame, which would leave a negative width.
    frame.width = std::max(0.0, frame.width);
    frame.height = std::max(0.0, frame.height);
    return frame;
}

std::map<std::string, std::size_t> field_items(const std::vector<ToolsItem>& items) {
    std::map<std::string, std::size_t> fields;
    // Positions are returned instead of items, so that the caller can find the control it made for
    // each. With a repeated index the later field replaces the earlier one.
    for (std::size_t position = 0; position < items.size(); ++position)
        if (items[position].kind == ItemKind::input || items[position].kind == ItemKind::textarea)
            fields[std::to_string(items[position].index)] = position;
    return fields;
}

long find_button_index(const std::vector<ToolsItem>& items) {
    // When several buttons carry the label the last one wins; without one the result is
    // kDismissed.
    long found = kDismissed;
    for (const ToolsItem& item : items)
        if (item.kind == ItemKind::button && item.label == kFindNextLabel) found = item.index;
    return found;
}

std::string tools_report(long index, const fw::json& revision, const std::map<std::string, std::string>& values) {
    fw::json report = fw::json::object();
    report["index"] = index;
    report["revision"] = revision;
    // Created as an object so that a panel without fields still reports {} and not null.
    fw::json texts = fw::json::object();
    for (const auto& [key, value] : values)
        texts[key] = value;
    report["values"] = std::move(texts);
    // Field texts come from the toolkit as UTF-8; a broken byte still must not end the report.
    return report.dump(-1, ' ', false, fw::json::error_handler_t::replace);
}

std::string glass_css(double radius, bool bright, bool reduce_transparency) {
    const std::string border = rgba(1, 1, 1, bright ? 0.82 : 0.48);
    // Reduced transparency makes only the background colour opaque; border and sheen stay as they
    // are. The sheen runs from faint white to clear at 36% and on to a faint blue, and is painted
    // over that colour.
    const std::string background = bright ? rgba(0.945, 0.976, 1.0, reduce_transparency ? 1.0 : 0.17)
                                          : rgba(0.075, 0.12, 0.19, reduce_transparency ? 1.0 : 0.48);
    const std::string sheen = fmt::format("linear-gradient(to bottom right, {} 0%, {} 36%, {} 100%)",
                                          rgba(1, 1, 1, 0.19), rgba(0, 0, 0, 0), rgba(0.54, 0.82, 0.97, 0.1));
    return fmt::format("* {{\n  border-radius: {:g}px;\n  border: 1px solid {};\n  background-color: {};\n"
                       "  background-image: {};\n}}\n",
                       radius, border, background, sheen);
}

} // namespace native::browser
