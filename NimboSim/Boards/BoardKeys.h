// A board's keys in the rack file ("boards"): its identity, its slave and its
// settings records, read with positioned errors and written back.
#pragma once

#include "Boards/BoardState.h"
#include "Json/JsonNode.h"

#include <vector>

namespace nimbosim
{

// The "boards" array: every board, no two at one id or address of a bus.
std::vector<BoardState> readBoards(const Node& node);
// A board as the rack writes it back, every key spelled out.
JsonSource::Json boardJson(const BoardState& board);

}  // namespace nimbosim
