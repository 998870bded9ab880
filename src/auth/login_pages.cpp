#include "auth/login_pages.h"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/text.h"

namespace tovik::auth {
namespace {

struct PageTexts {
  std::string_view success_title;
  std::string_view success_message;
  std::string_view button;
  std::string_view hint;
  std::string_view failure_title;
};

constexpr std::array<PageTexts, 4> kPageTexts = {{
    {"Login Successful", "Your account has been authenticated successfully.", "Open Tovik",
     "The app window should activate automatically. Click the button if it doesn't.", "Login Failed"},
    {"\xE7\x99\xBB\xE5\xBD\x95\xE6\x88\x90\xE5\x8A\x9F",
     "\xE6\x82\xA8\xE7\x9A\x84\xE8\xB4\xA6\xE5\x8F\xB7\xE5\xB7\xB2\xE6\x88\x90\xE5\x8A\x9F\xE5\xAE\x8C\xE6\x88\x90"
     "\xE9\xAA\x8C\xE8\xAF\x81\xE3\x80\x82",
     "\xE6\x89\x93\xE5\xBC\x80 Tovik",
     "\xE5\xBA\x94\xE7\x94\xA8\xE7\xAA\x97\xE5\x8F\xA3\xE5\xBA\x94\xE4\xBC\x9A\xE8\x87\xAA\xE5\x8A\xA8\xE6\xBF\x80"
     "\xE6\xB4\xBB\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6\x9C\x89\xEF\xBC\x8C\xE8\xAF\xB7\xE7\x82\xB9"
     "\xE5\x87\xBB\xE6\xAD\xA4\xE6\x8C\x89\xE9\x92\xAE\xE3\x80\x82",
     "\xE7\x99\xBB\xE5\xBD\x95\xE5\xA4\xB1\xE8\xB4\xA5"},
    {"Connexion r\xC3\xA9ussie", "Votre compte a \xC3\xA9t\xC3\xA9 authentifi\xC3\xA9 avec succ\xC3\xA8s.",
     "Ouvrir Tovik",
     "La fen\xC3\xAAtre de l\xE2\x80\x99"
     "application devrait s\xE2\x80\x99"
     "activer automatiquement. Cliquez sur "
     "le bouton si ce n\xE2\x80\x99"
     "est pas le cas.",
     "\xC3\x89"
     "chec de la connexion"},
    {"\xD8\xAA\xD9\x85 \xD8\xAA\xD8\xB3\xD8\xAC\xD9\x8A\xD9\x84 \xD8\xA7\xD9\x84\xD8\xAF\xD8\xAE\xD9\x88\xD9\x84 "
     "\xD8\xA8\xD9\x86\xD8\xAC\xD8\xA7\xD8\xAD",
     "\xD8\xAA\xD9\x85\xD8\xAA \xD9\x85\xD8\xB5\xD8\xA7\xD8\xAF\xD9\x82\xD8\xA9 \xD8\xAD\xD8\xB3\xD8\xA7\xD8\xA8\xD9"
     "\x83 \xD8\xA8\xD9\x86\xD8\xAC\xD8\xA7\xD8\xAD.",
     "\xD9\x81\xD8\xAA\xD8\xAD Tovik",
     "\xD9\x8A\xD9\x86\xD8\xA8\xD8\xBA\xD9\x8A \xD8\xA3\xD9\x86 \xD9\x8A\xD8\xAA\xD9\x85 \xD8\xAA\xD9\x86\xD8\xB4"
     "\xD9\x8A\xD8\xB7 \xD9\x86\xD8\xA7\xD9\x81\xD8\xB0\xD8\xA9 \xD8\xA7\xD9\x84\xD8\xAA\xD8\xB7\xD8\xA8\xD9\x8A"
     "\xD9\x82 \xD8\xAA\xD9\x84\xD9\x82\xD8\xA7\xD8\xA6\xD9\x8A\xD9\x8B\xD8\xA7. \xD8\xA7\xD9\x86\xD9\x82\xD8\xB1 "
     "\xD8\xA7\xD9\x84\xD8\xB2\xD8\xB1 \xD8\xA5\xD8\xB0\xD8\xA7 \xD9\x84\xD9\x85 \xD9\x8A\xD8\xAD\xD8\xAF\xD8\xAB "
     "\xD8\xB0\xD9\x84\xD9\x83.",
     "\xD9\x81\xD8\xB4\xD9\x84 \xD8\xAA\xD8\xB3\xD8\xAC\xD9\x8A\xD9\x84 \xD8\xA7\xD9\x84\xD8\xAF\xD8\xAE\xD9\x88"
     "\xD9\x84"},
}};

const PageTexts& texts_of(PageLanguage language) { return kPageTexts[static_cast<std::size_t>(language)]; }

// The application's mark for the success page's icon link.
constexpr std::string_view kAppIconSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120" viewBox="0 0 120 120">)"
    R"(<rect width="120" height="120" rx="28" fill="#101828"/>)"
    R"(<path d="M30 36h60v12H66v42H54V48H30z" fill="#F9F6F1"/>)"
    R"(<circle cx="90" cy="86" r="8" fill="#22C55E"/></svg>)";

// A JavaScript string literal holding text unchanged, safe inside a script element.
std::string script_string(std::string_view text) {
  std::string quoted = nlohmann::json(utf8_lossy(text)).dump();
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view lang_attribute(PageLanguage language) {
  switch (language) {
    case PageLanguage::En:
      return "en";
    case PageLanguage::Zh:
      return "zh";
    case PageLanguage::Fr:
      return "fr";
    case PageLanguage::Ar:
      return "ar";
  }
  return "en";
}

std::string_view dir_attribute(PageLanguage language) { return language == PageLanguage::Ar ? "rtl" : "ltr"; }

PageLanguage page_language(const HeaderList& headers) {
  auto lower_ascii = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  for (const auto& [name, value] : headers) {
    if (lower_ascii(name) != "accept-language") continue;
    std::string v = lower_ascii(core::trim_white_space(value));
    for (char& c : v) {
      if (c == '_') c = '-';
    }
    std::string_view first(v);
    first = core::trim_white_space(first.substr(0, first.find(',')));
    first = first.substr(0, first.find('-'));
    if (first == "zh") return PageLanguage::Zh;
    if (first == "fr") return PageLanguage::Fr;
    if (first == "ar") return PageLanguage::Ar;
    return PageLanguage::En;
  }
  return PageLanguage::Zh;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string login_error_page(PageLanguage language, std::string_view message) {
  const auto& t = texts_of(language);
  return fmt::format(
      R"HTML(<!doctype html>
<html lang="{lang}" dir="{dir}">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>
:root {{ --color-brand-normal: #101828; }}
body {{ font-family: system-ui, -apple-system, BlinkMacSystemFont, sans-serif; margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #F9F6F1; color: var(--color-brand-normal); }}
.box {{ text-align: center; padding: 40px; max-width: 560px; margin: 0 24px; }}
.err-icon {{ width: 48px; height: 48px; margin: 0 auto 20px; }}
.err-icon svg {{ display: block; width: 48px; height: 48px; }}
h1 {{ font-size: 24px; font-weight: 700; margin: 0 0 12px; color: var(--color-brand-normal); }}
.err-msg {{ margin: 0; font-size: 14px; line-height: 1.5; color: #CF1322; word-break: break-word; }}
</style>
</head>
<body>
<div class="box">
<div class="err-icon" aria-hidden="true"><svg viewBox="0 0 48 48"><circle cx="24" cy="24" r="24" fill="#CF1322"/><path d="M18 18L30 30M30 18L18 30" stroke="#fff" stroke-width="2.5" stroke-linecap="round"/></svg></div>
<h1>{title}</h1>
<p class="err-msg">{message}</p>
</div>
</body>
</html>
)HTML",
      fmt::arg("lang", lang_attribute(language)), fmt::arg("dir", dir_attribute(language)),
      fmt::arg("title", html_escape(t.failure_title)), fmt::arg("message", html_escape(message)));
}

std::string login_success_page(PageLanguage language, std::string_view deep_link, std::string_view website_url) {
  const auto& t = texts_of(language);
  return fmt::format(
      R"HTML(<!doctype html>
<html lang="{lang}" dir="{dir}">
<head>
<meta charset="utf-8">
<title>{title}</title>
<link rel="icon" href="data:image/svg+xml;base64,{icon}">
<style>
:root {{ --primitive-gray-10: #101828; --brand-primary: var(--primitive-gray-10); }}
* {{ margin: 0; padding: 0; box-sizing: border-box; }}
body {{ font-family: system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; display: flex; align-items: center; justify-content: center; min-height: 100vh; background: #F9F6F1; color: #fff; }}
.box {{ text-align: center; padding: 48px 40px; }}
.icon {{ width: 64px; height: 64px; border-radius: 50%; margin: 0 auto 20px; background: #22C55E; display: flex; align-items: center; justify-content: center; }}
.icon svg {{ width: 32px; height: 32px; color: #fff; }}
h1 {{ color: #000; font-size: 22px; font-weight: 600; margin-bottom: 8px; }}
p {{ color: #888; font-size: 14px; margin-bottom: 28px; }}
.btn {{ display: inline-flex; align-items: center; gap: 8px; padding: 12px 32px; border: none; border-radius: 10px; background: var(--brand-primary); color: #fff; font-size: 15px; font-weight: 600; cursor: pointer; transition: all 0.2s; text-decoration: none; }}
.btn:hover {{ transform: translateY(-1px); box-shadow: 0 8px 24px rgba(16,24,40,.24); }}
.btn:active {{ transform: translateY(0); }}
.hint {{ color: #555; font-size: 12px; margin-top: 16px; margin-bottom: 0; }}
</style>
</head>
<body>
<div class="box">
<div class="icon"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><polyline points="20 6 9 17 4 12"/></svg></div>
<h1>{title}</h1>
<p>{message}</p>
<button class="btn" onclick="openApp()"><svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"/><polyline points="15 3 21 3 21 9"/><line x1="10" y1="14" x2="21" y2="3"/></svg>{button}</button>
<p class="hint">{hint}</p>
</div>
<script>
function openApp() {{ window.location.href = {deep_link}; }}
setTimeout(function () {{ window.location.replace({website}); }}, 1200);
</script>
</body>
</html>
)HTML",
      fmt::arg("lang", lang_attribute(language)), fmt::arg("dir", dir_attribute(language)),
      fmt::arg("title", html_escape(t.success_title)), fmt::arg("icon", core::base64_encode(kAppIconSvg)),
      fmt::arg("message", html_escape(t.success_message)), fmt::arg("button", html_escape(t.button)),
      fmt::arg("hint", html_escape(t.hint)), fmt::arg("deep_link", script_string(deep_link)),
      fmt::arg("website", script_string(website_url)));
}

CallbackResponse html_page_response(std::uint16_t status, std::string html) {
  return CallbackResponse{status, "text/html; charset=utf-8", std::move(html)};
}

}  // namespace tovik::auth
