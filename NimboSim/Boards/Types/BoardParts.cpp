#include "Boards/Types/BoardParts.h"

#include "Boards/BoardTypes.h"
#include "Boards/Types/Beryl.h"
#include "Boards/Types/Garnet.h"
#include "Boards/Types/Jasper.h"
#include "Boards/Types/Opal.h"

namespace nimbosim
{
namespace
{
template <typename State>
PartsState poweredOn()
{
    State state;
    powerOn(state);
    return state;
}
}  // namespace

PartsState factoryParts(std::uint8_t type)
{
    switch (withoutSlaveBit(type))
    {
    case kTypeOpal:
        return poweredOn<OpalState>();
    case kTypeBeryl:
        return poweredOn<BerylState>();
    case kTypeJasper:
        return poweredOn<JasperState>();
    case kTypeGarnet:
        return poweredOn<GarnetState>();
    default:
        return std::monostate{};
    }
}

std::unique_ptr<BoardParts> makeBoardParts(Board& board)
{
    BoardState& state = board.state();
    PartsState factory = factoryParts(state.identity.type);
    if (state.parts.index() != factory.index())
    {
        state.parts = std::move(factory);
    }
    switch (withoutSlaveBit(state.identity.type))
    {
    case kTypeOpal:
        return std::make_unique<OpalParts>(board);
    case kTypeBeryl:
        return makeBerylParts(board);
    case kTypeJasper:
        return std::make_unique<JasperParts>(board);
    case kTypeGarnet:
        return std::make_unique<GarnetParts>(board);
    default:
        return nullptr;
    }
}

}  // namespace nimbosim
