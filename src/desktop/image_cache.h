// The market-agent image cache below the market-agent image root: uploads stored once per content (named by the
// SHA-256 of their bytes), generated and rendered images filed by feature and by the date in the task id, and
// the removal of a saved image with its thumbnail and the date folder it leaves empty.
//
// Every file is written through a temporary sibling and a rename, so a name in the cache always holds complete
// content (an upload's name is its content's hash). Names from the page are reduced to their last component and
// so stay in their folder; a path to delete must lie inside the root once resolved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::desktop {

// The folders below "generated" of a feature ("home", "cutout", "resize", "enhance", "idphoto", "outpaint",
// "productset", "longdetail"); none for any other text.
std::optional<std::filesystem::path> feature_folder(std::string_view feature);

// The digits of a task id in order; "00000000000000" when it has none.
std::string task_digits(std::string_view task_id);

// "YYYY-MM-DD" from the first eight digits; "unknown-date" for fewer.
std::string date_folder_name(std::string_view digits);

// Exactly "unknown-date", or ten characters: digits with "-" at the fifth and eighth.
bool is_date_folder_name(std::string_view name);

// The last component of a name ("/" and "\" separate, a drive prefix is dropped, "." and ".." do not count);
// "image.bin" when there is none or it is only white space.
std::string sanitize_upload_name(std::string_view file_name);

// The file name of a generated image: the upload name of file_name (".{fallback}" appended when it has no
// extension), else "{feature}_{digits}_{index, two digits at least}.{fallback}".
std::string generated_file_name(std::string_view feature, std::string_view task_id, std::uint32_t index,
                                std::string_view fallback_extension, const std::optional<std::string>& file_name);

// The page's commands; each answers the saved file's path (with "/"). Texts as their comments in the .cpp say.
Result<std::string> save_market_agent_upload(const std::string& file_name, const std::vector<std::uint8_t>& data);
Result<std::string> save_market_agent_generated(const std::string& feature, const std::string& task_id,
                                                std::uint32_t index, const std::string& src_path,
                                                const std::optional<std::string>& file_name);
Result<std::string> save_market_agent_generated_data_url(const std::string& feature, const std::string& task_id,
                                                         const std::string& file_name, const std::string& data_url);
Result<void> delete_market_agent_image(const std::string& path);

}  // namespace tovik::desktop
