// The pages the browser shows at the end of a Google sign-in: the success page, which opens the application by its
// deep link and then goes on to the website, and the failure page with its reason, in the browser's language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/api_client.h"
#include "auth/callback_server.h"

namespace tovik::auth {

enum class PageLanguage : std::uint8_t { En, Zh, Fr, Ar };
std::string_view lang_attribute(PageLanguage language);
std::string_view dir_attribute(PageLanguage language);

// The first Accept-Language header decides (name compared without letter case): trimmed, lower-cased, "_" as
// "-", its first list entry before the first "-": zh, fr, ar, anything else en. No such header: zh.
PageLanguage page_language(const HeaderList& headers);

std::string html_escape(std::string_view text);
std::string login_error_page(PageLanguage language, std::string_view message);
std::string login_success_page(PageLanguage language, std::string_view deep_link, std::string_view website_url);
// The page with "text/html; charset=utf-8".
CallbackResponse html_page_response(std::uint16_t status, std::string html);

}  // namespace tovik::auth
