#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The steps from the engine's screenshot to a picture for the paint target.
namespace qn::browser {

// Standard base64 (padding optional); false on any other character.
bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

// A PNG into straight-alpha BGRA, reusing `pixels`' storage.
bool decodePngBgra(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& pixels, int& width,
                   int& height, std::string* error);

// Straight to premultiplied alpha in place, rounded to nearest.
void premultiplyBgra(std::uint8_t* bgra, std::size_t pixelCount);

// Premultiplied colour brought within its alpha, in place. The engine's
// screencast gives faint translucent pixels colour above their alpha (white
// at alpha 26 as 29), which no premultiplied picture may hold.
void clampToAlphaBgra(std::uint8_t* bgra, std::size_t pixelCount);

} // namespace qn::browser
