#pragma once

#include <cstddef>
#include <string_view>

namespace tolkaris::engine {

// Deepest nesting of objects and arrays the backend accepts in any JSON it reads (request bodies,
// hosted-service answers, recognition messages). The JSON library recurses on nesting when it
// writes or destroys a value, so a deeper document could overflow the stack later.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when no object or array in `text` is nested deeper than `max_depth`. Only looks at the
// brackets outside strings; whether the text is valid JSON is left to the parser.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace tolkaris::engine
