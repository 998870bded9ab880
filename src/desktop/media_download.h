// Saving a media file from a URL to a path the page chose.
//
// The body streams into a temporary sibling of the destination, which replaces the destination by a rename only
// once the whole body has come with a 2xx status: a failure leaves an existing destination whole and no
// temporary behind. An existing file keeps its mode; a link at the destination stays a link, and the file it
// points to is replaced. http and https only, their redirects followed; the system proxy applies.
#pragma once

#include <string>

#include "core/result.h"
#include "net/http_download.h"

namespace tovik::desktop {

struct MediaDownloadSettings {
  net::DownloadLimits limits;
};

// Downloads url to dest_path (after platform::normalize_user_path; a relative path stays relative to the
// current folder), creating missing folders. Failures: "download media: " + the client's text (no answer),
// "download media: HTTP " + status and reason (nothing written), "read media body: " + the client's text,
// "create dest dir: " + the system's text, "write media file: " + the system's text. Blocking.
Result<void> download_media_to_path(const std::string& url, const std::string& dest_path,
                                    const MediaDownloadSettings& settings = {});

}  // namespace tovik::desktop
