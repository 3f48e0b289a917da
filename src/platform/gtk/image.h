#pragma once

// Decoding images with the toolkit's image loader; part of the window module (and of the tests
// that look at what the window shows), never of the headless application.

#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::shell {

// A decoded image: RGBA, 8 bits per channel, rows without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// Decodes PNG (or any format the image loader knows); the error is the decoder's text.
Result<Image> decode_image(std::string_view bytes);

}  // namespace tq::shell
