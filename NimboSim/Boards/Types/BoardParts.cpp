/*
 * Holds the list of board types that have parts and answers lookups in it by type byte or by the
 * kind of state held. makeBoardParts uses it when a board is made: it finds the entry, brings the
 * board's state into line with it and then builds the parts on that state.
 */
#include "Boards/Types/BoardParts.h"

#include "Boards/BoardTypes.h"
#include "Boards/Types/Beryl.h"
#include "Boards/Types/Garnet.h"
#include "Boards/Types/Jasper.h"
#include "Boards/Types/Opal.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nimbosim
{
namespace
{
// The types the boards' firmware gives parts of their own to.
std::vector<PartsType>& registry()
{
    // Built at the first call, so it is ready whenever another file's code asks for it.
    static std::vector<PartsType> types = {
        partsTypeOf<OpalState, OpalParts>(kTypeOpal),
        berylPartsType(),
        partsTypeOf<JasperState, JasperParts>(kTypeJasper),
        partsTypeOf<GarnetState, GarnetParts>(kTypeGarnet),
    };
    return types;
}
}  // namespace

const std::vector<PartsType>& partsTypes() { return registry(); }

const PartsType* findPartsType(std::uint8_t type)
{
    const auto& types = registry();
    const auto it = std::ranges::find(types, withoutSlaveBit(type), &PartsType::type);
    // Points into the vector, so adding or removing a type can leave it dangling.
    return it == types.end() ? nullptr : &*it;
}

const PartsType* findPartsType(const PartsState& parts)
{
    const auto& types = registry();
    const auto it = std::ranges::find(types, parts.type(), &PartsType::state);
    return it == types.end() ? nullptr : &*it;
}

void registerPartsType(PartsType type)
{
    if (findPartsType(type.type) != nullptr || withoutSlaveBit(type.type) != type.type)
    {
        throw std::invalid_argument("board type " + std::to_string(type.type) +
                                    ": a type's parts are registered once, under its type without the slave bit");
    }
    registry().push_back(std::move(type));
}

void unregisterPartsType(std::uint8_t type)
{
    // Compares the byte as given; one with the slave bit set matches no entry.
    std::erase_if(registry(), [type](const PartsType& entry) { return entry.type == type; });
}

PartsState factoryParts(std::uint8_t type)
{
    const PartsType* entry = findPartsType(type);
    return entry != nullptr ? entry->factory() : PartsState{};
}

std::unique_ptr<BoardParts> makeBoardParts(Board& board)
{
    BoardState& state = board.state();
    const PartsType* entry = findPartsType(state.identity.type);
    if (entry == nullptr)
    {
        state.parts = PartsState{};
        return nullptr;
    }
    // State of the right type is kept, with whatever was loaded into it. Replacement comes before
    // make, since the parts fetch their state by its type.
    if (state.parts.type() != entry->state)
    {
        state.parts = entry->factory();
    }
    return entry->make(board);
}

}  // namespace nimbosim
