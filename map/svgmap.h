#pragma once

// A memory map as one self-contained SVG picture: no scripts, no links, no fonts but the
// reader's own monospace one.

#include <string>

#include "map/mapfacts.h"

namespace fwpost {
namespace map {

// Geometry the picture keeps fixed, so that readers and tests can measure it.
inline constexpr double MAP_WIDTH = 1200; // whole picture
inline constexpr double BAR_X = 20;       // left end of every memory bar
inline constexpr double BAR_WIDTH = 800;  // every memory bar, whatever its length
inline constexpr double BAR_HEIGHT = 40;
inline constexpr double MIN_BLOCK_WIDTH = 2; // a section never drawn narrower
inline constexpr double SIDE_X = 850;        // legend and the sections outside every memory
inline constexpr double FONT_SIZE = 12;

// The picture of the facts. Each memory is a bar scaled to its own length; a section is a block
// at its address in the memory that holds its first byte, or a line beside the bars when no
// memory does; each range is a bracket over every memory it touches.
std::string DrawMemoryMap(const MapFacts& facts);

} // namespace map
} // namespace fwpost
