#pragma once
// An image of a local chat read back from its transcript for the web application: the reference
// that a relayed event gave it names one line (by its offset and line key) and one content block
// there; only that line is read, and the image is served only while it is still exactly there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace remote::transcripts {

// An image reference taken apart: "{line key}~o{offset}~b{block}" with an optional "~c{item}".
struct ImageRef {
  std::string line_key;
  uint64_t offset = 0;
  uint64_t block = 0;
  std::optional<uint64_t> item;  // the image's position inside a tool result's "content"
};

// The fields of a reference: they come in any order, a letter given twice keeps its last value,
// and each number is unsigned decimal with at most one leading "+". None for anything else.
std::optional<ImageRef> parse_image_ref(std::string_view ref);

// How much is read for one image.
struct ImageLimits {
  size_t line = size_t{64} << 20;  // bytes of the one line, from its offset
  size_t data = size_t{12} << 20;  // bytes of Base64 data served
};

// An image: its media type (empty when its descriptor has none) and its Base64 data exactly as
// the transcript stores it.
struct Image {
  std::string media_type;
  std::string data;
};

// The image that `ref` names in the transcript, or one of the error texts the web application
// shows ("not an image reference", "the image is no longer in this chat's transcript", "this
// kind of image cannot be shown on the web", "the image is too large to show on the web").
// Reads the one line through a small buffer and changes nothing.
qv::Result<Image> read_image(const std::filesystem::path& transcript, std::string_view ref,
                             const ImageLimits& limits = {});

}  // namespace remote::transcripts
