// How an event travels to a page: the scripts that deliver it, in order.
//
// A small event is one script, which calls the page's dispatch with the payload as a literal. A large one would be
// one long script that the page must take in a single task (about 60 ms a megabyte), freezing it: its long strings
// are sent ahead in pieces instead, each piece a script of its own that the page takes between frames, and a last
// script gives the rest of the payload with the places those strings fill. A long string that holds another one's
// JSON text (a raw record that quotes its own text) is sent as the text around it and a reference, so that the
// text travels once; the page writes that JSON text back itself. The listeners receive the same payload either way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::shell {

// A payload whose JSON text is longer than this goes in pieces of about this size. The page runs each piece as one
// task, which a key typed meanwhile waits for: a megabyte took 25 ms on a quiet machine and over 150 ms on a busy one.
inline constexpr std::size_t kEventPieceSize = 1 << 18;

// The scripts that deliver the event to a page, to be run one after the other. One script when the payload's JSON
// text is at most piece_size bytes.
std::vector<std::string> event_scripts(std::string_view event, nlohmann::ordered_json payload,
                                       std::size_t piece_size = kEventPieceSize);

}  // namespace tovik::shell
