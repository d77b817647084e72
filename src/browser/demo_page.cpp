/*
 * Builds the two halves of a login demonstration from the same build-time values: a self-contained
 * HTML page that compares its fields with them, and a CSV that carries them in one row. The
 * comparison runs in the page's own script, while the other buttons only navigate to a demo-scheme
 * address that the host has to intercept. Both functions format text and keep no state.
 */
#include "src/browser/demo_page.h"

#include "build_settings.h"
#include "framework/json.h"
#include "native/browser/demo.h"

#include <fmt/format.h>

namespace q0rv::browser {

namespace {

// A value as a CSV field in double quotes, with each double quote doubled.
std::string quoted_field(std::string_view value) {
    // Doubling tells a quote in the value from the closing one: a"b becomes "a""b", and an empty
    // value becomes a bare pair of quotes.
    std::string field = "\"";
    for (char c : value) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + "\"";
}

// A value as a script string literal that is safe inside an HTML script element.
std::string script_string(std::string_view value) {
    std::string literal = fw::json(std::string(value)).dump();
    std::string safe;
    // In a dumped JSON string a less-than sign is always content, so its escape reads back as the
    // same character, while the HTML parser cannot meet a closing script tag inside the literal.
    for (char c : literal) {
        if (c == '<')
            safe += "\\u003c";
        else
            safe += c;
    }
    return safe;
}

// A format template, so literal braces of the CSS and the script are doubled. The email and
// password placeholders stand without quotes because script_string supplies them.
constexpr const char* kDemoHtml = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; form-action 'none'; base-uri 'none'">
<title>Guest login demo</title>
<style>
body {{ font: 15px/1.45 system-ui, sans-serif; margin: 2rem auto; max-width: 30rem; padding: 0 1rem; color: #1c1c1e; }}
h1 {{ font-size: 1.5rem; }}
.actions, form {{ display: grid; gap: .6rem; margin: 1rem 0; }}
.actions {{ grid-auto-flow: column; }}
label {{ display: grid; gap: .2rem; }}
input {{ font: inherit; padding: .45rem .6rem; border: 1px solid #aaa; border-radius: 6px; }}
button {{ font: inherit; padding: .45rem .8rem; border-radius: 6px; border: 1px solid #888; background: #f4f4f6; }}
output {{ display: block; min-height: 1.5em; }}
</style>
</head>
<body>
<h1>Guest login demo</h1>
<p>Import the sample CSV, autofill the two fields, then check the login. Everything stays in this tab.</p>
<div class="actions">
<button type="button" id="import">Import test CSV</button>
<button type="button" id="fill">Autofill test login</button>
</div>
<form>
<label>Email <input type="email" id="username" autocomplete="username" required></label>
<label>Password <input type="password" id="password" autocomplete="current-password" required></label>
<button type="submit">Check test login</button>
<button type="button" id="reset">Start again</button>
</form>
<output id="status" role="status" aria-live="polite">Ready to import the sample login.</output>
<script>
for (const id of ['import', 'fill', 'reset'])
    document.getElementById(id).addEventListener('click', () => {{ location.href = 'brisel-demo://' + id; }});
document.querySelector('form').addEventListener('submit', (event) => {{
    event.preventDefault();
    const matches = document.getElementById('username').value === {email} &&
        document.getElementById('password').value === {password};
    document.getElementById('status').textContent = matches
        ? 'Success. The imported username and password match.'
        : 'The fields do not match the sample login.';
}});
</script>
</body>
</html>
)";

} // namespace

std::string demo_html() {
    // fmt::runtime puts off checking the template until the call, so a brace left undoubled throws
    // here and does not stop the build.
    return fmt::format(fmt::runtime(kDemoHtml), fmt::arg("email", script_string(build::kDemoEmail)),
                       fmt::arg("password", script_string(build::kDemoPassword)));
}

std::string sample_login_csv() {
    return fmt::format("URL,Username,Password\n{},{},{}\n", native::browser::demo_base_address(), build::kDemoEmail,
                       quoted_field(build::kDemoPassword));
}

} // namespace q0rv::browser
